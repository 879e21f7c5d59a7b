#include "link/core/relay/RelayClient.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <algorithm>
#include <cmath>

#include "link/core/LinkError.h"
#include "link/core/Log.h"
#include "link/core/async/ClockWait.h"
#include "link/core/async/Runtime.h"

namespace kk_link::relay {

using namespace asio::experimental::awaitable_operators;

namespace {

std::string seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

}  // namespace

double RelayClient::backoff_seconds(int n) { return std::min(30.0, 0.5 * std::pow(2.0, std::min(n, 10))); }

std::shared_ptr<RelayClient> RelayClient::start(std::vector<endpoint::RelayConfig> relays, std::string secretKey,
                                                RelayDialOptions options, Sinks sinks) {
  auto c = std::shared_ptr<RelayClient>(new RelayClient());
  c->secretKey_ = std::move(secretKey);
  c->options_ = std::move(options);
  c->options_.awaitWelcome = false;
  c->sinks_ = std::move(sinks);
  for (auto& cfg : relays) {
    auto r = std::make_shared<Relay>();
    r->config = cfg;
    c->relays_.push_back(r);
  }
  for (auto& r : c->relays_)
    asio::co_spawn(runtime::runtime().executor(), c->run(r), asio::detached);
  return c;
}

RelayClient::~RelayClient() = default;

std::optional<std::string> RelayClient::home() const {
  std::lock_guard lock(mutex_);
  return home_;
}

bool RelayClient::is_up(const std::string& url) const {
  std::lock_guard lock(mutex_);
  for (auto& r : relays_)
    if (r->config.url == url) return r->up;
  return false;
}

asio::awaitable<bool> RelayClient::wait_up(std::string url, double seconds) {
  auto changes = changes_.subscribe();
  auto until = [&]() -> asio::awaitable<void> {
    co_await changes.wait_for([&](uint64_t) { return settled(url) || stopped_; });
  };
  co_await (until() || runtime::sleep_for(seconds));
  co_return is_up(url);
}

asio::awaitable<void> RelayClient::wait_refused(std::string url) {
  auto changes = changes_.subscribe();
  co_await changes.wait_for([&](uint64_t) {
    std::lock_guard lock(mutex_);
    return stopped_ || std::any_of(relays_.begin(), relays_.end(),
                                   [&](auto& r) { return r->config.url == url && r->refused; });
  });
}

bool RelayClient::settled(const std::string& url) const {
  std::lock_guard lock(mutex_);
  for (auto& r : relays_)
    if (r->config.url == url) return r->up || r->refused;
  return false;
}

std::optional<std::string> RelayClient::last_error(const std::string& url) const {
  std::lock_guard lock(mutex_);
  for (auto& r : relays_)
    if (r->config.url == url) return r->error;
  return std::nullopt;
}

std::vector<std::string> RelayClient::urls() const {
  std::vector<std::string> out;
  for (auto& r : relays_) out.push_back(r->config.url);
  return out;
}

bool RelayClient::send(const std::string& url, std::string_view peer, std::string_view packet) {
  return send(url, peer, packet, packet.size());
}

bool RelayClient::send(const std::string& url, std::string_view peer, std::string_view packets, size_t segment) {
  if (peer.size() != kIdSize || packets.empty() || segment == 0 || segment > kMaxPacket) return false;
  // Encoded before the lock: the lanes of the endpoint send at the same time.
  std::vector<std::string> frames;
  frames.reserve((packets.size() + segment - 1) / segment);
  for (size_t off = 0; off < packets.size(); off += segment) frames.push_back(encode_send(peer, packets.substr(off, segment)));
  for (auto& r : relays_) {
    if (r->config.url != url) continue;
    bool first;
    {
      std::lock_guard lock(mutex_);
      if (!r->up || stopped_) return false;
      first = r->queue.empty();
      for (auto& f : frames) {
        if (r->queue.size() >= kQueueLimit) r->queue.pop_front();
        r->queue.push_back(std::move(f));
      }
    }
    // The writer takes the whole queue once woken: only the first packet of a run wakes it.
    if (first) r->wake.notify_one();
    return true;
  }
  return false;
}

void RelayClient::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_.exchange(true)) return;
    home_.reset();
  }
  for (auto& r : relays_) r->wake.notify_one();
  changes_.set(changes_.get() + 1);
}

asio::awaitable<void> RelayClient::wait_ended(double seconds) {
  auto changes = changes_.subscribe();
  auto ended = [&]() -> asio::awaitable<void> {
    co_await changes.wait_for([&](uint64_t) {
      std::lock_guard lock(mutex_);
      return std::none_of(relays_.begin(), relays_.end(), [](auto& r) { return r->serving; });
    });
  };
  co_await (ended() || runtime::sleep_for(seconds));
}

void RelayClient::setUp(Relay& r, bool up) {
  bool homeChanged = false;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    r.up = up;
    if (!up) r.queue.clear();
    auto before = home_;
    if (up && !home_) home_ = r.config.url;
    if (!up && home_ == r.config.url) {
      home_.reset();
      for (auto& o : relays_)
        if (o->up) {
          home_ = o->config.url;
          break;
        }
    }
    homeChanged = before != home_;
  }
  // Outside the lock: waiters test `is_up` under the watch's own lock.
  changes_.set(changes_.get() + 1);
  if (homeChanged && sinks_.changed) sinks_.changed();
}

asio::awaitable<void> RelayClient::run(std::shared_ptr<Relay> r) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  std::string shown = display_url(r->config);
  int failures = 0;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) co_return;
    }
    std::string why;
    bool final = false;
    std::unique_ptr<RelayConnection> conn;
    try {
      auto attempt = [&]() -> asio::awaitable<std::exception_ptr> {
        try {
          conn = co_await RelayConnection::connect(ex, r->config, secretKey_, options_);
        } catch (...) {
          co_return std::current_exception();
        }
        co_return nullptr;
      };
      // A stop during the dial ends it.
      auto got = co_await (attempt() || r->wake.notified());
      if (got.index() == 0 && std::get<0>(got)) std::rethrow_exception(std::get<0>(got));
    } catch (const RelayRefused& e) {
      why = e.message();
      final = e.reason == "unauthorized";
    } catch (const error::LinkError& e) {
      why = e.message();
    }
    if (conn) {
      {
        std::lock_guard lock(mutex_);
        r->serving = true;
      }
      setUp(*r, true);
      Ending ending = co_await serve(r, *conn);
      conn->close();
      {
        std::lock_guard lock(mutex_);
        r->serving = false;
      }
      changes_.set(changes_.get() + 1);
      setUp(*r, false);
      if (ending.welcomed) failures = 0;
      if (ending.refusal) {
        why = "relay " + shown + ": refused (" + *ending.refusal + ")";
        final = *ending.refusal == "unauthorized";
      } else {
        why = "connection lost";
      }
    }
    {
      std::lock_guard lock(mutex_);
      if (stopped_) co_return;
    }
    {
      std::lock_guard lock(mutex_);
      r->error = why.starts_with("relay ") ? why : "relay " + shown + ": " + why;
      r->refused = final;
    }
    if (final) {
      // Every later try would carry the same token and hear the same answer; a dial waiting
      // for this relay hears it now.
      log::log(log::LogLevel::warn, "link: " + why + "; not tried again with this token");
      changes_.set(changes_.get() + 1);
      co_return;
    }
    double wait = backoff_seconds(failures++);
    // The error already names the relay with its token redacted.
    log::log(log::LogLevel::warn, "link: " + (why.starts_with("relay ") ? why : "relay " + shown + ": " + why) +
                                      "; again in " + seconds(wait) + " s");
    co_await (runtime::sleep_for(wait) || r->wake.notified());
  }
}

asio::awaitable<RelayClient::Ending> RelayClient::serve(std::shared_ptr<Relay> r, RelayConnection& c) {
  Ending ending;
  auto reading = [&]() -> asio::awaitable<void> {
    // The packets of one read go to the sink together; a peer-gone or the end hands on those
    // before it first, so nothing is reordered or lost.
    std::vector<Arrival> arrivals;
    auto handOn = [&] {
      if (!arrivals.empty() && sinks_.packet && !stopped_) sinks_.packet(r->config.url, arrivals);
      arrivals.clear();
    };
    try {
      for (;;) {
        FrameReader* frames = co_await c.frames();
        if (!frames) co_return;
        try {
          while (auto f = frames->next_encoded()) {
            std::string_view body = f->second.substr(kHeaderSize);
            switch (f->first) {
              case FrameType::recv:
                arrivals.push_back({body.substr(0, kIdSize), body.substr(kIdSize)});
                break;
              case FrameType::peerGone:
                handOn();
                if (sinks_.gone && !stopped_) sinks_.gone(r->config.url, std::string(body));
                break;
              case FrameType::welcome:
                if (!std::exchange(ending.welcomed, true)) {
                  {
                    std::lock_guard lock(mutex_);
                    r->error.reset();
                  }
                  log::log(log::LogLevel::info, "link: relay " + display_url(r->config) + " connected");
                }
                break;
              case FrameType::keepAlive:
                break;
              case FrameType::refused:
                handOn();
                ending.refusal = std::string(body);
                co_return;
              default:
                handOn();
                co_return;
            }
          }
        } catch (...) {
          handOn();
          throw;
        }
        handOn();
      }
    } catch (const error::LinkError& e) {
      log::log(log::LogLevel::warn, "link: relay " + display_url(r->config) + ": " + e.message());
    }
  };
  // Woken only by packets (and the keep-alive timer below), never by a raced timer: a lost
  // race costs a cancelled wait, paid on every batch.
  auto writing = [&]() -> asio::awaitable<void> {
    try {
      std::string batch;
      for (;;) {
        co_await r->wake.notified();
        std::deque<std::string> frames;
        bool keepAlive;
        bool last;
        {
          std::lock_guard lock(mutex_);
          last = stopped_;
          frames.swap(r->queue);
          keepAlive = !last && std::exchange(r->keepAliveDue, false);
        }
        // One write (and full-size TLS records) for all of them, not one per packet.
        size_t total = keepAlive ? kHeaderSize : 0;
        for (auto& f : frames) total += f.size();
        batch.clear();
        batch.reserve(total);
        for (auto& f : frames) batch += f;
        if (keepAlive) batch += encode(keep_alive());
        if (!last) {
          if (total > 0) co_await c.write_encoded(std::move(batch));
          continue;
        }
        // Stopped: what was queued before the stop goes, then the relay is told the end and
        // given the same moment to close first (its reading ends this connection).
        auto lastWrite = [&]() -> asio::awaitable<void> {
          if (total > 0) co_await c.write_encoded(std::move(batch));
          c.end_sending();
          co_await runtime::sleep_for(kLastWriteSeconds);
        };
        co_await (lastWrite() || runtime::sleep_for(kLastWriteSeconds));
        co_return;
      }
    } catch (const error::LinkError&) {
    }
  };
  auto keeping = [&]() -> asio::awaitable<void> {
    for (;;) {
      co_await runtime::sleep_for(kKeepAliveSeconds);
      {
        std::lock_guard lock(mutex_);
        r->keepAliveDue = true;
      }
      r->wake.notify_one();
    }
  };
  co_await (reading() || writing() || keeping());
  co_return ending;
}

}  // namespace kk_link::relay
