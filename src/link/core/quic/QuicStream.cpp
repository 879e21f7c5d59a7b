#include "link/core/quic/QuicStream.h"

#include <algorithm>
#include <cstring>

#include "link/core/LinkError.h"
#include "link/core/quic/QuicConnection.h"

namespace kk_link::transport::quic {

namespace {

// The halves of one stream.
class QuicSend final : public SendHalf {
 public:
  QuicSend(std::shared_ptr<QuicConnection> c, std::shared_ptr<StreamState> s) : conn_(std::move(c)), s_(std::move(s)) {}
  asio::awaitable<void> write_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      {
        std::lock_guard lock(s_->mutex);
        if (s_->sendError) throw error::closed(*s_->sendError);
        if (s_->finRequested) throw error::closed("stream finished");
        // All the room there is, in chunks of at most 64 KiB, then one kick for all of it.
        for (;;) {
          size_t unacked = size_t(s_->endOffset - s_->ackedOffset);
          size_t room = unacked < QuicConnection::kStreamSendCap ? QuicConnection::kStreamSendCap - unacked : 0;
          size_t take = std::min({room, bytes.size(), size_t(64 * 1024)});
          if (take == 0) break;
          s_->chunks.push_back({std::string(bytes.substr(0, take)), s_->endOffset});
          s_->endOffset += take;
          bytes.remove_prefix(take);
        }
      }
      conn_->kick();
      if (!bytes.empty() && full()) co_await s_->writable.notified();
    }
  }
  asio::awaitable<void> finish() override {
    {
      std::lock_guard lock(s_->mutex);
      if (s_->sendError) throw error::closed(*s_->sendError);
      if (s_->finRequested) throw error::closed("stream finished");
      s_->finRequested = true;
    }
    conn_->kick();
    co_return;
  }
  asio::awaitable<void> delivered() override {
    for (;;) {
      {
        std::lock_guard lock(s_->mutex);
        if (s_->sendError || s_->ackedOffset >= s_->endOffset) co_return;
      }
      co_await s_->writable.notified();
    }
  }
  bool full() {
    std::lock_guard lock(s_->mutex);
    return s_->endOffset - s_->ackedOffset >= QuicConnection::kStreamSendCap && !s_->sendError;
  }
  void on_stopped(std::function<void()> f) override { s_->watch_send_over(std::move(f)); }
  void reset() override {
    auto c = conn_;
    int64_t id = s_->id;
    {
      std::lock_guard lock(s_->mutex);
      if (!s_->sendError) s_->sendError = "stream reset";
    }
    c->post([c, id] {
      if (c->raw() && !c->ended()) {
        ngtcp2_conn_shutdown_stream_write(c->raw(), id, 1);
        c->flush();
      }
    });
  }

 private:
  std::shared_ptr<QuicConnection> conn_;
  std::shared_ptr<StreamState> s_;
};

class QuicRecv final : public RecvHalf {
 public:
  QuicRecv(std::shared_ptr<QuicConnection> c, std::shared_ptr<StreamState> s) : conn_(std::move(c)), s_(std::move(s)) {}
  asio::awaitable<std::optional<size_t>> read(std::span<char> buf) override {
    if (buf.empty()) co_return size_t(0);
    for (;;) {
      size_t n = 0;
      {
        std::lock_guard lock(s_->mutex);
        while (!s_->rx.empty() && n < buf.size()) {
          auto& front = s_->rx.front();
          size_t take = std::min(buf.size() - n, front.size() - s_->rxFront);
          std::memcpy(buf.data() + n, front.data() + s_->rxFront, take);
          n += take;
          s_->rxFront += take;
          if (s_->rxFront == front.size()) {
            s_->rx.pop_front();
            s_->rxFront = 0;
          }
        }
        if (n == 0) {
          if (s_->rxError) throw error::closed(*s_->rxError);
          if (s_->rxFin) co_return std::nullopt;
        }
      }
      if (n > 0) {
        conn_->credit(s_, n);
        co_return n;
      }
      co_await s_->readable.notified();
    }
  }
  asio::awaitable<void> read_exact(std::span<char> buf) override {
    size_t got = 0;
    while (got < buf.size()) {
      auto n = co_await read(buf.subspan(got));
      if (!n) throw error::closed("stream ended early");
      got += *n;
    }
  }
  void stop() override { shutdownRead(); }
  void cancel() override { shutdownRead(); }

 private:
  void shutdownRead() {
    auto c = conn_;
    int64_t id = s_->id;
    c->post([c, id] {
      if (c->raw() && !c->ended()) {
        ngtcp2_conn_shutdown_stream_read(c->raw(), id, 0);
        c->flush();
      }
    });
  }
  std::shared_ptr<QuicConnection> conn_;
  std::shared_ptr<StreamState> s_;
};

}  // namespace

void StreamState::mark_send_over() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mutex);
    if (sendOver) return;
    sendOver = true;
    run.swap(stopWatchers);
  }
  for (auto& f : run) f();
}

void StreamState::watch_send_over(std::function<void()> f) {
  {
    std::lock_guard lock(mutex);
    if (!sendOver) {
      stopWatchers.push_back(std::move(f));
      return;
    }
  }
  f();
}

Stream make_stream_halves(std::shared_ptr<QuicConnection> conn, std::shared_ptr<StreamState> state) {
  return Stream{std::make_unique<QuicSend>(conn, state), std::make_unique<QuicRecv>(conn, state)};
}

}  // namespace kk_link::transport::quic
