#include <gtest/gtest.h>

#include "../SessionHarness.h"
#include "base/async/Clock.h"

namespace kk_link::test {
namespace {

using session::CloseCode;

std::string raw_frame(std::string_view json) {
  std::string out(4, '\0');
  uint32_t n = uint32_t(json.size());
  for (int i = 0; i < 4; ++i) out[i] = char((n >> (24 - 8 * i)) & 0xFF);
  return out + std::string(json);
}

struct BadHello {
  const char* name;
  std::optional<std::string> bytes;  // nullopt: the stream finishes before a frame
  std::string reason;
  bool counted;
};

class ServerHandshakeTest : public ::testing::TestWithParam<BadHello> {};

TEST_P(ServerHandshakeTest, FirstFrameIsJudged) {
  const BadHello& c = GetParam();
  Harness h(std::make_shared<FixedAuth>(server::AuthAccept{}));
  h.serve();
  run([&]() -> asio::awaitable<void> {
    auto s = co_await h.client->open_bi();
    if (c.bytes) co_await s.send->write_all(*c.bytes);
    else co_await s.send->finish();
    co_await h.client->closed();
  }());
  transport::Ended e = h.client_end();
  EXPECT_EQ(e.reason, transport::Ended::Reason::applicationClosed);
  EXPECT_EQ(e.code, 4u);
  EXPECT_EQ(e.reasonBytes.substr(0, c.reason.size()), c.reason);
  EXPECT_EQ(h.guard->failure_keys(), c.counted ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServerHandshakeTest,
    ::testing::Values(
        BadHello{"version2", raw_frame(R"({"t":"hello","v":2})"), "unsupported version", false},
        BadHello{"versionText", raw_frame(R"({"t":"hello","v":"1"})"), "unsupported version", false},
        BadHello{"otherType", raw_frame(R"({"t":"ping","v":1})"), "expected hello", true},
        BadHello{"noType", raw_frame(R"({"v":1})"), "expected hello", true},
        BadHello{"notJson", raw_frame("{nope"), "expected hello", true},
        BadHello{"notObject", raw_frame("[1]"), "expected hello", true},
        BadHello{"cleanEnd", std::nullopt, "expected hello", true},
        BadHello{"badField", raw_frame(R"({"t":"hello","v":1,"credential":5})"), "hello: invalid type", true}),
    [](const auto& info) { return std::string(info.param.name); });

class ClockedHandshake : public ::testing::Test {
 protected:
  void SetUp() override { runtime::set_clock(&clock); }
  void TearDown() override { runtime::set_clock(nullptr); }
  kelo::ManualClock& clock = fresh_clock();
};

TEST_F(ClockedHandshake, NoHelloIsClosedAfterFiveSecondsAndCounted) {
  Harness h(std::make_shared<FixedAuth>(server::AuthAccept{}));
  double start = clock.now();
  h.serve();
  settle();
  ASSERT_GE(clock.pending(), 1u);
  clock.advance(4.9);
  settle();
  EXPECT_FALSE(h.client->is_closed());
  ASSERT_TRUE(advance_until(clock, [&] { return h.client->is_closed(); }, 60, 0.1));
  transport::Ended e = h.client_end();
  EXPECT_EQ(e.code, 4u);
  EXPECT_EQ(e.reasonBytes, "no hello within 5 s");
  EXPECT_NEAR(clock.now() - start, 5.0, 0.01);
  EXPECT_EQ(h.guard->failure_keys(), 1u);
}

TEST_F(ClockedHandshake, SilentAuthenticatorIsDeniedBusyAfterTenSeconds) {
  auto auth = std::make_shared<SilentAuth>();
  Harness h(auth);
  h.serve();
  client::DialOptions o;
  o.handshakeTimeout = 600;
  Spawned dial(h.dial(o));
  settle();
  ASSERT_TRUE(auth->called.load());
  double asked = clock.now();
  ASSERT_TRUE(advance_until(clock, [&] { return dial.ready(); },
                            60, 0.5));
  EXPECT_NEAR(clock.now() - asked, 10.0, 0.01);
  try {
    dial.get();
    FAIL() << "dial succeeded";
  } catch (const error::LinkError& e) {
    EXPECT_EQ(e.kind(), error::ErrorKind::Denied);
    EXPECT_EQ(e.deny(), error::DenyCode::busy);
    EXPECT_EQ(e.message(), "no answer");
  }
  transport::Ended server = run(h.server->closed());
  EXPECT_EQ(server.code, 3u);  // the client closes with the denial's code itself
  EXPECT_EQ(h.guard->failure_keys(), 0u);
  settle();
  EXPECT_TRUE(auth->released.load());  // the handshake dropped the call it gave up on
}

// An authenticator that fails answers at once: busy, "no answer", without the ten seconds.
TEST_F(ClockedHandshake, AFailingAuthenticatorIsDeniedBusyAtOnce) {
  struct FailingAuth : server::Authenticator {
    asio::awaitable<server::AuthDecision> authenticate(server::AuthRequest) override {
      throw std::runtime_error("the store is gone");
      co_return server::AuthDeny{};
    }
  };
  Harness h(std::make_shared<FailingAuth>());
  h.serve();
  client::DialOptions o;
  o.handshakeTimeout = 600;
  Spawned dial(h.dial(o));
  double start = clock.now();
  ASSERT_TRUE(advance_until(clock, [&] { return dial.ready(); },
                            60, 0.5));
  EXPECT_LT(clock.now() - start, 1.0);
  try {
    dial.get();
    FAIL() << "dial succeeded";
  } catch (const error::LinkError& e) {
    EXPECT_EQ(e.deny(), error::DenyCode::busy);
    EXPECT_EQ(e.message(), "no answer");
  }
}

TEST(ServerHandshake, DeniedUnauthorizedReachesTheClientAndCounts) {
  auto auth = std::make_shared<FixedAuth>(server::AuthDeny{error::DenyCode::unauthorized, "wrong credential"});
  Harness h(auth);
  h.serve();
  try {
    run(h.dial());
    FAIL() << "dial succeeded";
  } catch (const error::LinkError& e) {
    EXPECT_EQ(e.kind(), error::ErrorKind::Denied);
    EXPECT_EQ(e.deny(), error::DenyCode::unauthorized);
    EXPECT_EQ(e.message(), "wrong credential");
  }
  transport::Ended e = run(h.server->closed());
  EXPECT_EQ(e.code, 1u);
  EXPECT_EQ(e.reasonBytes, "unauthorized");
  EXPECT_EQ(h.guard->failure_keys(), 1u);
  ASSERT_TRUE(auth->last);
  EXPECT_EQ(auth->last->hello, test_hello());
  EXPECT_EQ(auth->last->clientKey, std::string(64, 'a'));
  EXPECT_EQ(auth->last->sourceAddr, "10.0.0.5:4000");
}

TEST(ServerHandshake, RateLimitedDenialCountsNothing) {
  Harness h(std::make_shared<FixedAuth>(server::AuthDeny{error::DenyCode::rateLimited, "slow down"}));
  h.serve();
  EXPECT_THROW(run(h.dial()), error::LinkError);
  EXPECT_EQ(run(h.server->closed()).code, 2u);
  EXPECT_EQ(h.guard->failure_keys(), 0u);
}

TEST(ServerHandshake, WelcomeCarriesServerPrincipalAndFeatures) {
  server::AuthAccept accept{kelo::Json{{"user", "ana"}}, std::vector<std::string>{"duplex", "a", "credit"}};
  Harness h(std::make_shared<FixedAuth>(accept));
  auto [c, s] = h.connect();
  const session::Welcome& w = c.welcome();
  EXPECT_EQ(w.server.name, "Mac");
  EXPECT_EQ(w.principal, (kelo::Json{{"user", "ana"}}));
  // No call handler: no "duplex"; QUIC-like connection: no "credit".
  EXPECT_EQ(w.features, (std::vector<std::string>{"a"}));
  EXPECT_EQ(w.maxDatagram, 1200u);
  EXPECT_TRUE(s.is_server());
  EXPECT_EQ(s.hello(), test_hello());
  EXPECT_EQ(s.id(), 1u);
  run(c.close(CloseCode::normal, "bye"));
  EXPECT_EQ(run(s.wait_closed()).code, CloseCode(CloseCode::normal));
}

TEST(ClientHandshake, HelloCarriesCreditOnlyOverWebRtc) {
  session::Hello h = test_hello();
  h.features = {"credit", "x", "credit"};
  EXPECT_EQ(client::hello_to_send(h, true, false).features, (std::vector<std::string>{"x"}));
  EXPECT_EQ(client::hello_to_send(h, true, true).features, (std::vector<std::string>{"x", "credit"}));
}

// The client's side of a reply it cannot take: the error it fails with and how it closes.
TEST(ClientHandshake, RepliesOtherThanAWelcomeFailAndClose) {
  struct Case {
    const char* reply;
    error::ErrorKind kind;
    std::string message;
    CloseCode close;
  };
  const std::vector<Case> cases = {
      {R"({"t":"denied","code":"nope","message":5})", error::ErrorKind::Denied, "", CloseCode::busy},
      {R"({"t":"hello"})", error::ErrorKind::Protocol, "expected welcome or denied", CloseCode::protocol},
      {R"({"t":"welcome","maxDatagram":"big"})", error::ErrorKind::Protocol, "welcome: ", CloseCode::protocol},
  };
  for (const auto& c : cases) {
    auto [client, server] = MemoryConn::pair();
    auto reply = [](std::shared_ptr<MemoryConn> srv, std::string text) -> asio::awaitable<void> {
      auto s = co_await srv->accept_bi();
      co_await framing::read_frame(*s->recv, 262'144);
      kelo::Json frame = kelo::Json::parse(text);
      co_await framing::write_frame(*s->send, frame, 262'144);
      co_await srv->closed();
    };
    asio::co_spawn(runtime::runtime().executor(), reply(server, c.reply), asio::detached);
    try {
      run([&client = client]() -> asio::awaitable<void> {
        auto control = co_await client->open_bi();
        session::Hello hello = test_hello();
        client::DialOptions o;
        cc::TargetBitrate bitrate = cc::TargetBitrate::make(1);
        client::ClientSide side;
        co_await client::client_handshake(client, std::move(control), hello, o, bitrate, side);
      }());
      ADD_FAILURE() << c.reply;
    } catch (const error::LinkError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.reply;
      EXPECT_EQ(e.message().substr(0, c.message.size()), c.message) << c.reply;
      if (c.kind == error::ErrorKind::Denied) {
        EXPECT_EQ(e.deny(), error::DenyCode::busy);
      }
    }
    ASSERT_TRUE(client->recorded_close()) << c.reply;
    EXPECT_EQ(client->recorded_close()->code, c.close) << c.reply;
  }
}

TEST(ServerOptionsTest, FeatureListsKeepOneEntryAtTheEnd) {
  EXPECT_EQ(server::with_duplex({"a", "duplex", "b"}, false), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(server::with_duplex({"duplex", "a"}, true), (std::vector<std::string>{"a", "duplex"}));
  EXPECT_EQ(server::with_feature({"credit", "credit"}, "credit", true), (std::vector<std::string>{"credit"}));
  auto o = server::ServerOptions::make({}, nullptr);
  EXPECT_EQ(o.rpcBlockedPaths, (std::vector<std::string>{"/stream", "/stream/ack", "/audio", "/input", "/control"}));
  EXPECT_EQ(o.maxRequestBody, 8'388'608u);
  EXPECT_EQ(o.helloDeadline, 5.0);
  EXPECT_EQ(o.rpc_settings(), nullptr);
}

}  // namespace
}  // namespace kk_link::test
