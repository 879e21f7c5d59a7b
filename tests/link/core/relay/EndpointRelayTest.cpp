#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "link/core/LinkError.h"
#include "link/core/async/ClockWait.h"
#include "link/core/Run.h"
#include "link/core/endpoint/Binding.h"
#include "link/core/endpoint/Endpoint.h"
#include "link/core/quic/QuicConnection.h"
#include "link/core/relay/RelayChild.h"
#include "link/core/SessionHarness.h"
#include "link/core/Settle.h"
#include "link/core/server/Listener.h"
#include "support/TimeScale.h"

using namespace kk_link;
using namespace kk_link::endpoint;
using kk_link::test::Relay;
using kk_link::test::run;

namespace {

std::optional<AddrInfo> nextRecord(sync::Watch<AddrInfo>::Receiver& w) {
  return run([&]() -> asio::awaitable<std::optional<AddrInfo>> {
    if (!co_await w.changed()) co_return std::nullopt;
    co_return w.borrow();
  }());
}

EndpointConfig serverConfig(std::vector<std::string> relays) {
  EndpointConfig c;
  c.role = Role::server;
  c.secretKey = binding::generate_link_key();
  c.bindIps = {asio::ip::make_address("127.0.0.1")};
  c.relays = std::move(relays);
  return c;
}

}  // namespace

// Until a relay is up the record lists every configured one; the first up becomes the home
// relay and the record names it alone, once; when it goes, the placeholder comes back.
TEST(EndpointRelays, RecordFollowsTheHomeRelay) {
  if (!std::filesystem::exists(test::kRelay)) GTEST_SKIP() << "kelo-relay is not built";
  auto relay = std::make_unique<Relay>(std::vector<std::string>{});
  ASSERT_NE(relay->port, 0);
  std::string up = "http://127.0.0.1:" + std::to_string(relay->port) + "/";
  // A port nobody listens on: that relay stays down.
  std::string down = "http://127.0.0.1:1/";
  auto ep = run(Endpoint::bind(serverConfig({up, down})));
  auto watch = ep->watch_addr_info();
  auto first = watch.borrow();
  auto record = first.relays.size() == 2 ? nextRecord(watch) : std::optional(first);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->relays, std::vector<std::string>{up});
  EXPECT_EQ(ep->home_relay(), up);
  EXPECT_EQ(record->direct, first.direct);
  ASSERT_TRUE(relay->child->wait_for("connected", 5));
  relay.reset();
  record = nextRecord(watch);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->relays, (std::vector<std::string>{down, up}));
  EXPECT_FALSE(ep->home_relay());
  ep->close();
  EXPECT_FALSE(nextRecord(watch));
}

// Ids and the token would cross the network in the clear: the bind refuses.
TEST(EndpointRelays, PlainHttpRelayOnlyOnLoopback) {
  try {
    run(Endpoint::bind(serverConfig({"http://203.0.113.10:8080/?token=abc"})));
    FAIL() << "bound";
  } catch (const error::LinkError& e) {
    EXPECT_EQ(e.kind(), error::ErrorKind::InvalidArgument);
    EXPECT_EQ(e.message(), "relay http://203.0.113.10:8080/?token=REDACTED: plain http only to loopback");
  }
}

TEST(RelayClientBackoff, DoublesFromHalfASecondToThirty) {
  std::pair<int, double> cases[] = {{0, 0.5}, {1, 1}, {2, 2}, {5, 16}, {6, 30}, {100, 30}};
  for (auto [n, s] : cases) EXPECT_EQ(relay::RelayClient::backoff_seconds(n), s) << n;
}

namespace {

struct RelayedPair : ::testing::Test {
  std::unique_ptr<Relay> relay;
  std::string url;
  std::shared_ptr<Endpoint> server, client;
  void SetUp() override {
    if (!std::filesystem::exists(test::kRelay)) GTEST_SKIP() << "kelo-relay is not built";
    relay = std::make_unique<Relay>(std::vector<std::string>{});
    ASSERT_NE(relay->port, 0);
    url = "http://127.0.0.1:" + std::to_string(relay->port) + "/";
    server = run(Endpoint::bind(serverConfig({url})));
    auto c = serverConfig({url});
    c.role = Role::client;
    client = run(Endpoint::bind(c));
  }
  void TearDown() override {
    if (client) client->close();
    if (server) server->close();
  }
  // The path `c` is on once it has left the relay, or the relay path after `seconds`.
  static path::PathInfo moved(const transport::ConnPtr& c, double seconds = 30) {
    using namespace asio::experimental::awaitable_operators;
    return run([c, seconds]() -> asio::awaitable<path::PathInfo> {
      auto until = [c]() -> asio::awaitable<void> {
        auto events = c->path_events();
        while (c->path({}).kind == path::PathKind::relay)
          if (!co_await events.changed()) co_return;
      };
      co_await (until() || runtime::sleep_for(seconds));
      co_return c->path({});
    }());
  }
  // A dial whose connection stays on the path it found, as a session's dial holds it until
  // the session has opened: punching could move it within milliseconds on loopback.
  transport::ConnPtr heldDial(const AddrInfo& target) {
    return run(client->connect(target, cc::TargetBitrate::make(client->start_bitrate()), true));
  }
  // The accepted side, past its transport handshake.
  transport::quic::Incoming accepted() {
    auto in = run(server->accept());
    EXPECT_TRUE(in);
    EXPECT_EQ(run(transport::quic::handshake_of(in->conn)), std::nullopt);
    return std::move(*in);
  }
};

}  // namespace

// Knowing only the id and the relay, the client gets through on a relay path, and the server
// counts the arrival by its endpoint id, not an address.
TEST_F(RelayedPair, RelayOnlyDialTakesTheRelayPath) {
  AddrInfo target{server->id(), {url}, {}};
  auto conn = heldDial(target);
  EXPECT_EQ(conn->path({}), (path::PathInfo{path::PathKind::relay, url}));
  auto in = accepted();
  EXPECT_FALSE(in.address);
  EXPECT_EQ(in.remote, url);
  EXPECT_EQ(in.conn->remote_id(), client->id());
  conn->close(session::CloseCode::normal, "done");
}

// Given both, the direct address wins.
TEST_F(RelayedPair, DirectAddressWinsOverTheRelay) {
  AddrInfo target{server->id(), {url}, server->addr_info().direct};
  auto conn = run(client->connect(target));
  auto p = conn->path({});
  EXPECT_EQ(p.kind, path::PathKind::lan);
  EXPECT_EQ(p.remote, target.direct.front());
  accepted();
}

// A direct address that never answers does not hold up the relay: the relay is tried after
// the direct address's short head start and wins, long before the direct handshake would
// time out.
TEST_F(RelayedPair, UnansweredDirectAddressDoesNotHoldUpTheRelay) {
  AddrInfo target{server->id(), {url}, {"192.0.2.1:9"}};
  auto started = std::chrono::steady_clock::now();
  auto conn = heldDial(target);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(conn->path({}), (path::PathInfo{path::PathKind::relay, url}));
  accepted();
  conn->close(session::CloseCode::normal, "done");
}

// After the handshake both sides punch: the connection moves from the relay to the server's
// address, on both sides, and goes on working there.
TEST_F(RelayedPair, RelayedConnectionMovesToThePunchedPath) {
  AddrInfo target{server->id(), {url}, {}};
  auto conn = run(client->connect(target));
  auto in = accepted();
  auto p = moved(conn);
  EXPECT_EQ(p.kind, path::PathKind::lan);
  EXPECT_EQ(p.remote, server->addr_info().direct.front());
  auto q = moved(in.conn);
  EXPECT_EQ(q.kind, path::PathKind::lan);
  EXPECT_EQ(q.remote, client->addr_info().direct.front());
  EXPECT_EQ(conn->send_datagram("after the move"), std::nullopt);
  auto got = run(in.conn->read_datagram());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "after the move");
  conn->close(session::CloseCode::normal, "done");
}

// A connection dialled right after another to the same peer (same relay address on both
// sides) punches as quickly: nothing of the last one's punching holds it back.
TEST_F(RelayedPair, RedialRightAfterAMovePunchesAgain) {
  AddrInfo target{server->id(), {url}, {}};
  for (int i = 0; i < 3; ++i) {
    auto conn = run(client->connect(target));
    auto in = accepted();
    // Well under the 5 s after which an unanswered dialler offers again.
    EXPECT_EQ(moved(conn, 3).kind, path::PathKind::lan) << "dial " << i;
    EXPECT_EQ(moved(in.conn, 3).kind, path::PathKind::lan) << "dial " << i;
    conn->close(session::CloseCode::normal, "again");
  }
}

// A relay the dialler does not hold is named in the error.
TEST_F(RelayedPair, UnknownRelayFailsTheDial) {
  AddrInfo target{server->id(), {"https://relay.example/"}, {}};
  try {
    run(client->connect(target));
    FAIL() << "connected";
  } catch (const error::LinkError& e) {
    EXPECT_EQ(std::string(e.what()), "connect failed: relay https://relay.example/: not one of this endpoint's relays");
  }
}

// A token the relay does not take is refused for good: the dial fails on the relay's answer,
// with time standing still (no back-off, no wait for the relay to come up), and a later dial
// is told the same without the relay being asked again.
TEST(EndpointRelays, AnUnauthorizedTokenIsFinal) {
  if (!std::filesystem::exists(test::kRelay)) GTEST_SKIP() << "kelo-relay is not built";
  std::filesystem::path tokens = std::filesystem::temp_directory_path() / ("kk-relay-tokens-" + std::to_string(getpid()));
  std::ofstream(tokens) << "good-token\n";
  Relay relay({"--tokens", tokens.string()});
  std::filesystem::remove(tokens);
  ASSERT_NE(relay.port, 0);
  std::string url = "http://127.0.0.1:" + std::to_string(relay.port) + "/";
  kelo::ManualClock& clock = test::fresh_clock();
  runtime::set_clock(&clock);
  auto server = run(Endpoint::bind(serverConfig({url + "?token=good-token"})));
  auto c = serverConfig({url + "?token=wrong"});
  c.role = Role::client;
  auto client = run(Endpoint::bind(c));
  const std::string refusal = "connect failed: relay " + url + "?token=REDACTED: refused (unauthorized)";
  for (int dial = 0; dial < 2; ++dial) {
    try {
      run(client->connect(AddrInfo{server->id(), {url}, {}}, cc::TargetBitrate::make(client->start_bitrate()), true));
      ADD_FAILURE() << "connected with a wrong token";
    } catch (const error::LinkError& e) {
      EXPECT_EQ(std::string(e.what()), refusal) << "dial " << dial;
    }
  }
  EXPECT_TRUE(relay.child->wait_for("refused (unauthorized)", 10));
  size_t refusals = 0;
  for (size_t at = 0; (at = relay.child->seen().find("refused (unauthorized)", at)) != std::string::npos; ++at) ++refusals;
  EXPECT_EQ(refusals, 1u) << relay.child->seen();
  client->close();
  server->close();
  test::settle();
  runtime::set_clock(nullptr);
}

// One stable synthetic address per (relay, peer), inside 100::/64; others are not ours.
TEST(RelayAddrs, StableAndInsideTheDiscardPrefix) {
  relay::RelayAddrs addrs;
  std::string p1(32, '\1'), p2(32, '\2');
  auto a = addrs.addr_of("https://r1/", p1);
  EXPECT_EQ(addrs.addr_of("https://r1/", p1), a);
  auto b = addrs.addr_of("https://r1/", p2);
  auto c = addrs.addr_of("https://r2/", p1);
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  for (auto& e : {a, b, c}) EXPECT_TRUE(transport::quic::is_relay_addr(e.address())) << e;
  EXPECT_EQ(addrs.lookup(c), (std::pair<std::string, std::string>{"https://r2/", p1}));
  asio::ip::udp::endpoint notHandedOut(asio::ip::make_address("100::99"), 1);
  asio::ip::udp::endpoint real(asio::ip::make_address("2001:db8::1"), 1);
  EXPECT_FALSE(addrs.lookup(notHandedOut));
  EXPECT_FALSE(addrs.lookup(real));
  EXPECT_FALSE(transport::quic::is_relay_addr(real.address()));
  EXPECT_FALSE(transport::quic::is_relay_addr(asio::ip::make_address("100:0:0:1::1")));
}

// The server's authenticator learns a relayed session's relay, and no source address.
TEST_F(RelayedPair, RelayedSessionNamesItsRelayToTheAuthenticator) {
  auto auth = std::make_shared<test::FixedAuth>(server::AuthAccept{});
  auto listener = server::listen(server, server::ServerOptions::make({server->id(), "Mac", "macOS"}, auth));
  auto session = run(client::dial(client, AddrInfo{server->id(), {url}, {}}, test::test_hello(), {}));
  ASSERT_TRUE(auth->last);
  EXPECT_EQ(auth->last->sourceRelay, url);
  EXPECT_FALSE(auth->last->sourceAddr);
  run(session.close(session::CloseCode::normal, "done"));
}

// A session closed just before its endpoint closes, as a one-shot client does at its end: the
// close was still queued for the relay when the endpoint stopped it, and must reach the peer,
// which would otherwise wait out its idle timeout.
TEST_F(RelayedPair, ACloseQueuedAsTheEndpointClosesStillReachesThePeer) {
  using namespace asio::experimental::awaitable_operators;
  AddrInfo target{server->id(), {url}, {}};
  auto conn = heldDial(target);
  auto in = accepted();
  conn->close(session::CloseCode::normal, "bye");
  client->close();
  run(client->closed_relays());
  client.reset();
  auto ended = run([c = in.conn]() -> asio::awaitable<std::optional<transport::Ended>> {
    auto result = co_await (c->closed() || runtime::sleep_for(5 * kelo::testing::timeScale()));
    if (result.index() == 0) co_return std::get<0>(result);
    co_return std::nullopt;
  }());
  ASSERT_TRUE(ended) << "the peer never heard the close";
  EXPECT_EQ(ended->reason, transport::Ended::Reason::applicationClosed);
  EXPECT_EQ(ended->reasonBytes, "bye");
}
