#pragma once

// Two connected in-memory link connections: streams are byte pipes, datagrams are queues, a
// close on one side reaches the other as the peer's application close.

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "link/core/LinkError.h"
#include "link/core/async/Notify.h"
#include "link/core/async/OneShot.h"
#include "link/core/Transport.h"

namespace kk_link::test {

struct Pipe {
  std::mutex mutex;
  std::string bytes;
  bool finished = false;
  bool broken = false;
  bool stopped = false;
  sync::Notify readable;
  void wake() { readable.notify_one(); }
};

class PipeSend : public transport::SendHalf {
 public:
  explicit PipeSend(std::shared_ptr<Pipe> p) : pipe_(std::move(p)) {}
  ~PipeSend() override {
    std::lock_guard lock(pipe_->mutex);
    if (!pipe_->finished) pipe_->broken = true;
    pipe_->wake();
  }
  asio::awaitable<void> write_all(std::string_view b) override {
    {
      std::lock_guard lock(pipe_->mutex);
      if (pipe_->broken || pipe_->finished) throw error::closed("stream closed");
      pipe_->bytes += b;
    }
    pipe_->wake();
    co_return;
  }
  asio::awaitable<void> finish() override {
    {
      std::lock_guard lock(pipe_->mutex);
      if (pipe_->broken || pipe_->finished) throw error::closed("stream closed");
      pipe_->finished = true;
    }
    pipe_->wake();
    co_return;
  }
  void reset() override {
    std::lock_guard lock(pipe_->mutex);
    pipe_->broken = true;
    pipe_->wake();
  }

 private:
  std::shared_ptr<Pipe> pipe_;
};

class PipeRecv : public transport::RecvHalf {
 public:
  explicit PipeRecv(std::shared_ptr<Pipe> p) : pipe_(std::move(p)) {}
  asio::awaitable<std::optional<size_t>> read(std::span<char> buf) override {
    if (buf.empty()) co_return 0;
    for (;;) {
      {
        std::lock_guard lock(pipe_->mutex);
        if (!pipe_->bytes.empty()) {
          size_t n = std::min(buf.size(), pipe_->bytes.size());
          std::memcpy(buf.data(), pipe_->bytes.data(), n);
          pipe_->bytes.erase(0, n);
          co_return n;
        }
        if (pipe_->broken) throw error::closed("stream reset");
        if (pipe_->finished) co_return std::nullopt;
      }
      co_await pipe_->readable.notified();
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
  void stop() override {
    std::lock_guard lock(pipe_->mutex);
    pipe_->stopped = true;
  }
  void cancel() override { stop(); }

 private:
  std::shared_ptr<Pipe> pipe_;
};

struct Side {
  std::mutex mutex;
  std::deque<transport::Stream> incoming;
  std::deque<std::string> datagrams;
  sync::Notify streamWake;
  sync::Notify dgramWake;
  bool ended = false;
  sync::OneShot<transport::Ended> end;
  std::optional<session::CloseInfo> recorded;
};

struct Link {
  std::mutex mutex;
  std::vector<std::weak_ptr<Pipe>> pipes;
  std::shared_ptr<Side> sides[2] = {std::make_shared<Side>(), std::make_shared<Side>()};
};

class MemoryConn : public transport::Conn {
 public:
  MemoryConn(std::shared_ptr<Link> link, int side, std::string remoteId) : link_(std::move(link)), side_(side), remoteId_(std::move(remoteId)) {}

  static std::pair<std::shared_ptr<MemoryConn>, std::shared_ptr<MemoryConn>> pair() {
    auto link = std::make_shared<Link>();
    return {std::make_shared<MemoryConn>(link, 0, std::string(64, 'b')), std::make_shared<MemoryConn>(link, 1, std::string(64, 'a'))};
  }

  asio::awaitable<transport::Stream> open_bi() override {
    if (is_closed()) throw error::closed("connection closed");
    auto there = std::make_shared<Pipe>(), back = std::make_shared<Pipe>();
    {
      std::lock_guard lock(link_->mutex);
      link_->pipes.push_back(there);
      link_->pipes.push_back(back);
    }
    auto& peer = *link_->sides[1 - side_];
    {
      std::lock_guard lock(peer.mutex);
      peer.incoming.push_back({std::make_unique<PipeSend>(back), std::make_unique<PipeRecv>(there)});
    }
    peer.streamWake.notify_one();
    co_return transport::Stream{std::make_unique<PipeSend>(there), std::make_unique<PipeRecv>(back)};
  }
  asio::awaitable<std::optional<transport::Stream>> accept_bi() override {
    auto& me = *link_->sides[side_];
    for (;;) {
      {
        std::lock_guard lock(me.mutex);
        if (me.ended) co_return std::nullopt;
        if (!me.incoming.empty()) {
          auto s = std::move(me.incoming.front());
          me.incoming.pop_front();
          co_return std::optional<transport::Stream>(std::move(s));
        }
      }
      co_await me.streamWake.notified();
    }
  }
  std::optional<std::string> send_datagram(std::string_view d) override {
    if (is_closed()) return "connection closed";
    if (d.size() > maxDatagram) return "too large";
    auto& peer = *link_->sides[1 - side_];
    {
      std::lock_guard lock(peer.mutex);
      peer.datagrams.emplace_back(d);
    }
    peer.dgramWake.notify_one();
    return std::nullopt;
  }
  asio::awaitable<std::optional<transport::Bytes>> read_datagram() override {
    auto& me = *link_->sides[side_];
    for (;;) {
      {
        std::lock_guard lock(me.mutex);
        if (!me.datagrams.empty()) {
          std::string d = std::move(me.datagrams.front());
          me.datagrams.pop_front();
          co_return d;
        }
        if (me.ended) co_return std::nullopt;
      }
      co_await me.dgramWake.notified();
    }
  }
  size_t max_datagram_size() const override { return maxDatagram; }
  size_t datagram_send_room() const override { return room; }
  std::optional<std::chrono::nanoseconds> rtt() const override { return rttValue; }
  path::PathInfo path(const std::set<std::string>&) const override {
    std::lock_guard lock(pathMutex_);
    return pathValue_;
  }
  // The peer moved (a new address on the same connection).
  void set_path(path::PathInfo p) {
    std::lock_guard lock(pathMutex_);
    pathValue_ = std::move(p);
  }
  std::string remote_id() const override { return remoteId_; }
  void close(session::CloseCode code, std::string_view reason) override {
    auto& me = *link_->sides[side_];
    auto& peer = *link_->sides[1 - side_];
    {
      std::lock_guard lock(me.mutex);
      if (me.ended) return;
      me.recorded = session::CloseInfo{code, std::string(reason), false};
    }
    transport::Ended local;
    local.reason = transport::Ended::Reason::locallyClosed;
    transport::Ended remote;
    remote.reason = transport::Ended::Reason::applicationClosed;
    remote.code = code.number();
    remote.reasonBytes = std::string(reason);
    end_side(me, local);
    end_side(peer, remote);
    std::vector<std::shared_ptr<Pipe>> pipes;
    {
      std::lock_guard lock(link_->mutex);
      for (auto& w : link_->pipes)
        if (auto p = w.lock()) pipes.push_back(p);
    }
    for (auto& p : pipes) {
      std::lock_guard lock(p->mutex);
      if (!p->finished || !p->bytes.empty()) p->broken = true;
      p->wake();
    }
  }
  asio::awaitable<transport::Ended> closed() override { co_return co_await link_->sides[side_]->end.wait(); }
  bool is_closed() const override {
    std::lock_guard lock(link_->sides[side_]->mutex);
    return link_->sides[side_]->ended;
  }
  transport::ConnCounters counters() const override { return {}; }
  std::optional<session::CloseInfo> recorded_close() const override {
    std::lock_guard lock(link_->sides[side_]->mutex);
    return link_->sides[side_]->recorded;
  }
  // The peer side's incoming datagrams left unread (for tests of the sending side).
  size_t peer_pending_datagrams() const {
    auto& peer = *link_->sides[1 - side_];
    std::lock_guard lock(peer.mutex);
    return peer.datagrams.size();
  }

  size_t maxDatagram = 1200;
  size_t room = 1 << 20;
  std::optional<std::chrono::nanoseconds> rttValue;

 private:
  mutable std::mutex pathMutex_;
  path::PathInfo pathValue_{path::PathKind::lan, std::string("127.0.0.1:1")};

  static void end_side(Side& s, const transport::Ended& e) {
    {
      std::lock_guard lock(s.mutex);
      s.ended = true;
    }
    s.end.set(e);
    s.streamWake.notify_one();
    s.dgramWake.notify_one();
  }
  std::shared_ptr<Link> link_;
  int side_;
  std::string remoteId_;
};

}  // namespace kk_link::test
