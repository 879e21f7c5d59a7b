#pragma once

// A server and a client shaking hands over an in-memory connection pair.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "base/async/Clock.h"

#include "MemoryConn.h"
#include "Run.h"
#include "Settle.h"
#include "link/core/endpoint/ClientHandshake.h"
#include "link/core/async/ClockWait.h"
#include "link/core/wire/Framing.h"
#include "link/core/async/Runtime.h"
#include "link/core/server/ServerHandshake.h"

namespace kk_link::test {

// A manual clock for one test. Tasks of a finished test may still hold timers on it, so it is
// never destroyed.
inline kelo::ManualClock& fresh_clock() {
  static auto* clocks = new std::vector<std::unique_ptr<kelo::ManualClock>>();
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  clocks->push_back(std::make_unique<kelo::ManualClock>());
  return *clocks->back();
}

// Brings the runtime to rest, then moves `clock` on by `step` at a time, letting every task
// due at each step run before the next, until `pred` holds (checked at rest) or `limit` seconds
// of manual time have passed.
inline bool advance_until(kelo::ManualClock& clock, const std::function<bool()>& pred, double limit,
                          double step = 0.002) {
  double end = clock.now() + limit;
  for (;;) {
    settle();
    if (pred()) return true;
    if (clock.now() >= end) return false;
    clock.advance(step);
  }
}

class FixedAuth : public server::Authenticator {
 public:
  explicit FixedAuth(server::AuthDecision d) : decision_(std::move(d)) {}
  asio::awaitable<server::AuthDecision> authenticate(server::AuthRequest req) override {
    last = req;
    co_return decision_;
  }
  std::optional<server::AuthRequest> last;

 private:
  server::AuthDecision decision_;
};

// Never answers (until cancelled); `released` once its call has ended.
class SilentAuth : public server::Authenticator {
 public:
  asio::awaitable<server::AuthDecision> authenticate(server::AuthRequest) override {
    called = true;
    Mark mark{released};
    co_await never_.notified();
    co_return server::AuthDeny{};
  }

  std::atomic<bool> called{false}, released{false};

 private:
  struct Mark {
    std::atomic<bool>& flag;
    ~Mark() { flag = true; }
  };
  sync::Notify never_;
};

inline session::Hello test_hello() {
  session::Hello h;
  h.credential = "secret";
  h.device = {"dev-1", "Phone"};
  h.app = {"kelo", "1.0"};
  return h;
}

struct Harness {
  std::shared_ptr<MemoryConn> client, server;
  std::shared_ptr<guard::Guard> guard;
  std::shared_ptr<server::ServeState> state;
  guard::Source source;

  explicit Harness(std::shared_ptr<server::Authenticator> auth, std::shared_ptr<rpc::RpcHandler> handler = nullptr,
                   bool duplex = false, uint64_t maxBody = rpc::kDefaultMaxRequestBody) {
    std::tie(client, server) = MemoryConn::pair();
    guard::GuardSettings gs;
    gs.exemptLoopback = false;
    gs.failureLimit = 100;
    guard = std::make_shared<guard::Guard>(gs, runtime::clock());
    auto opts = std::make_shared<server::ServerOptions>(server::ServerOptions::make({"srv-id", "Mac", "macOS"}, std::move(auth)));
    opts->rpcHandler = std::move(handler);
    opts->duplex = duplex;
    opts->maxRequestBody = maxBody;
    state = std::make_shared<server::ServeState>(opts, guard, nullptr, nullptr);
  }

  // Starts the server side of the handshake on its own task.
  void serve() {
    auto addr = asio::ip::make_address("10.0.0.5");
    auto admitted = guard->admit(addr);
    auto permit = std::move(std::get<guard::PermitPtr>(admitted));
    source = guard->source_of(addr);
    permit->handshake_done(guard::Pool::Direct, source);
    server::Incoming in;
    in.conn = server;
    in.media = std::make_unique<kk_link_media::server::ServerMedia>(state->options->media);
    in.bitrate = cc::TargetBitrate::with_media(in.media->target_cell());
    in.permit = std::move(permit);
    in.sourceAddr = "10.0.0.5:4000";
    in.path = path::PathKind::lan;
    in.source = source;
    asio::co_spawn(runtime::runtime().executor(), server::serve(state, std::move(in)), asio::detached);
  }

  asio::awaitable<session::Session> dial(client::DialOptions o = {}) {
    auto control = co_await client->open_bi();
    // Arguments named first: GCC 12 may destroy temporaries inside a co_await expression twice.
    session::Hello hello = test_hello();
    cc::TargetBitrate bitrate = cc::TargetBitrate::make(1'000'000);
    client::ClientSide side;
    co_return co_await client::client_handshake(client, std::move(control), hello, o, bitrate, side);
  }

  // Both sides of an established session.
  std::pair<session::Session, session::Session> connect() {
    serve();
    session::Session c = run(dial());
    auto s = run(state->queue->next());
    if (!s) throw std::runtime_error("no server session");
    return {c, *s};
  }

  transport::Ended client_end() { return run(client->closed()); }
};

// A connected client and server session on a fresh manual clock; the server side ends the
// session at tear-down.
struct ConnectedSessions : ::testing::Test {
  kelo::ManualClock& clock = fresh_clock();
  std::optional<Harness> h;
  session::Session client, server;
  void SetUp() override {
    runtime::set_clock(&clock);
    h.emplace(std::make_shared<FixedAuth>(server::AuthAccept{}));
    std::tie(client, server) = h->connect();
  }
  void TearDown() override {
    server.inner()->close_now(session::CloseCode::normal, "end");
    settle();
    clock.advance(1.0);
    settle();
    runtime::set_clock(nullptr);
  }
};

}  // namespace kk_link::test
