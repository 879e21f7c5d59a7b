#include <gtest/gtest.h>

#include "../LoopbackFixture.h"
#include "../SessionHarness.h"
#include "link/core/server/Listener.h"

namespace kk_link::test {
namespace {

class StatusHandler : public rpc::RpcHandler {
 public:
  asio::awaitable<void> handle(session::Session, rpc::RpcRequest req, std::string,
                               std::unique_ptr<rpc::RpcResponder> responder) override {
    rpc::Headers none;
    std::string body = req.path == "/status" ? R"({"ok":true})" : "missing";
    co_await responder->respond(req.path == "/status" ? 200 : 404, none, body);
  }
};

class CredentialAuth : public server::Authenticator {
 public:
  asio::awaitable<server::AuthDecision> authenticate(server::AuthRequest r) override {
    if (r.hello.credential == "secret") co_return server::AuthAccept{kelo::Json("ana"), std::nullopt};
    co_return server::AuthDeny{error::DenyCode::unauthorized, "bad credential"};
  }
};

struct SessionLoopback : Loopback {
  std::optional<server::Listener> listener;
  void SetUp() override {
    Loopback::SetUp();
    auto o = server::ServerOptions::make({server->id(), "Mac", "macOS"}, std::make_shared<CredentialAuth>());
    o.rpcHandler = std::make_shared<StatusHandler>();
    listener.emplace(server::listen(server, std::move(o)));
  }
  session::Session dial(session::Hello hello) { return run(client::dial(client, serverAddr(), hello, {})); }
};

TEST_F(SessionLoopback, CallOverQuicAnswersStatus) {
  session::Session c = dial(test_hello());
  auto s = run(listener->next());
  ASSERT_TRUE(s);
  EXPECT_EQ(c.welcome().principal, kelo::Json("ana"));
  EXPECT_EQ(c.welcome().features, (std::vector<std::string>{}));
  EXPECT_GT(c.welcome().maxDatagram, 1000u);
  EXPECT_EQ(s->remote_id(), client->id());
  auto [status, body] = run([&]() -> asio::awaitable<std::pair<uint16_t, std::string>> {
    rpc::RpcRequest req{"GET", "/status", {}, false};
    std::string none;
    auto r = co_await rpc::request(c, req, none);
    std::string b = co_await r.body.read_all(1 << 16);
    co_return std::pair<uint16_t, std::string>{r.status, b};
  }());
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, R"({"ok":true})");

  // Control messages of the application pass both ways; the close reaches the peer with its code.
  run(c.send_control(kelo::Json{{"t", "hi"}}));
  auto m = run(s->next_control());
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["t"], "hi");
  std::string reason = "done";
  run(c.close(session::CloseCode::replaced, reason));
  session::CloseInfo peer = run(s->wait_closed());
  EXPECT_EQ(peer.code, session::CloseCode(session::CloseCode::replaced));
  EXPECT_EQ(peer.reason, "done");
  EXPECT_TRUE(peer.remote);
  session::CloseInfo mine = run(c.wait_closed());
  EXPECT_FALSE(mine.remote);
  EXPECT_EQ(mine.reason, "done");
}

TEST_F(SessionLoopback, ManyCallsOutlastTheStreamLimit) {
  session::Session c = dial(test_hello());
  auto s = run(listener->next());  // held, so its calls are served
  int ok = run([&]() -> asio::awaitable<int> {
    int n = 0;
    for (int i = 0; i < 100; ++i) {
      rpc::RpcRequest req{"GET", "/status", {}, false};
      std::string none;
      auto r = co_await rpc::request(c, req, none);
      co_await r.body.read_all(1 << 16);
      n += r.status == 200;
    }
    co_return n;
  }());
  EXPECT_EQ(ok, 100);
}

TEST_F(SessionLoopback, WrongCredentialIsDenied) {
  session::Hello h = test_hello();
  h.credential = "wrong";
  try {
    dial(h);
    FAIL();
  } catch (const error::LinkError& e) {
    EXPECT_EQ(e.kind(), error::ErrorKind::Denied);
    EXPECT_EQ(e.deny(), error::DenyCode::unauthorized);
    EXPECT_EQ(e.message(), "bad credential");
  }
}

TEST_F(SessionLoopback, DeniedHandshakesUseUpNoSessionNumber) {
  session::Hello wrong = test_hello();
  wrong.credential = "wrong";
  for (int i = 0; i < 2; ++i) EXPECT_THROW(dial(wrong), error::LinkError);
  EXPECT_EQ(dial(test_hello()).id(), 1u);
  EXPECT_EQ(dial(test_hello()).id(), 2u);
}

TEST_F(SessionLoopback, SessionsReportTheEndpointsCurrentInterface) {
  server->set_iface(path::Iface::wired);  // after listening
  session::Session c = dial(test_hello());
  auto s = run(listener->next());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->stats().iface, path::Iface::wired);
  EXPECT_EQ(c.stats().iface, path::Iface::other);
  client->set_iface(path::Iface::cellular);  // a network change during the session
  EXPECT_EQ(c.stats().iface, path::Iface::cellular);
}

TEST(DialOptions, DefaultsGiveTheServerFifteenSecondsAndAskForCredit) {
  client::DialOptions o;
  EXPECT_EQ(o.connectTimeout, 10.0);
  EXPECT_EQ(o.handshakeTimeout, 15.0);
  EXPECT_TRUE(o.credit);
}

TEST_F(SessionLoopback, ListeningTwiceOrOnAClientFails) {
  auto o = server::ServerOptions::make({}, std::make_shared<CredentialAuth>());
  try {
    server::listen(server, o);
    FAIL();
  } catch (const error::LinkError& e) {
    EXPECT_EQ(e.message(), "already listening");
  }
  try {
    server::listen(client, o);
    FAIL();
  } catch (const error::LinkError& e) {
    EXPECT_EQ(e.message(), "only a server endpoint listens");
  }
}

TEST_F(SessionLoopback, DialRefusesABadTargetBeforeAnyNetworkActivity) {
  struct Case {
    endpoint::AddrInfo target;
    const char* message;
  };
  const Case cases[] = {
      {{server->id(), {}, {}}, "no address to dial"},
      {{"zz", {}, {}}, "endpoint id is not hex: zz"},
      {{"abcd", {}, {"127.0.0.1:9"}}, "endpoint id is not 32 bytes: abcd"},
      {{"02" + std::string(62, '0'), {}, {"127.0.0.1:9"}}, "endpoint id: not a point on the curve"},
  };
  for (const auto& c : cases) {
    try {
      run(client::dial(client, c.target, test_hello(), {}));
      ADD_FAILURE() << c.message;
    } catch (const error::LinkError& e) {
      EXPECT_EQ(e.kind(), error::ErrorKind::InvalidArgument);
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

}  // namespace
}  // namespace kk_link::test
