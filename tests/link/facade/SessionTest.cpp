#include <gtest/gtest.h>

#include <future>

#include "../core/IdentityKeys.h"
#include "Loopback.h"

namespace kk_link_ffi {
namespace {

using FacadeSession = test::Loopback;

template <class F>
LinkError errorOf(F f) {
  try {
    f();
  } catch (const LinkError& e) {
    return e;
  }
  return LinkError(ErrorKind::Internal, "no error");
}

TEST_F(FacadeSession, IdentityOnBothSides) {
  auto sessions = pair();
  auto& c = sessions.first;
  auto& s = sessions.second;
  EXPECT_FALSE(c->isServer());
  EXPECT_TRUE(s->isServer());
  EXPECT_EQ(c->remoteId(), server->id());
  EXPECT_EQ(s->remoteId(), client->id());
  EXPECT_EQ(s->hello().device.id, "phone-1");
  EXPECT_EQ(c->welcome().principalJson, "{\"device\":\"phone-1\"}");
  EXPECT_EQ(s->welcome().server.name, "Mac");
  EXPECT_EQ(c->transport(), Transport::quic);
  EXPECT_EQ(s->path().kind, PathKind::lan);
  EXPECT_GT(c->maxDatagramSize(), 1000u);
  EXPECT_EQ(c->id(), 1u);
  c->close(0, "");
}

TEST_F(FacadeSession, ControlMessagesAreCheckedAndSorted) {
  auto sessions = pair();
  auto& c = sessions.first;
  auto& s = sessions.second;
  const std::pair<const char*, const char*> refused[] = {
      {"[1,2]", "a control message is a JSON object with a string t"},
      {"{\"t\":3}", "a control message is a JSON object with a string t"},
      {"{\"a\":1}", "a control message is a JSON object with a string t"},
      {"{\"t\":\"hello\"}", "hello is the handshake's"},
      {"{\"t\":\"welcome\"}", "welcome is the handshake's"},
      {"{\"t\":\"denied\"}", "denied is the handshake's"},
  };
  for (auto [json, message] : refused) {
    LinkError e = errorOf([&, json = json] { c->sendControl(json); });
    EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument) << json;
    EXPECT_EQ(e.message(), message) << json;
  }
  LinkError bad = errorOf([&] { c->sendControl("{"); });
  EXPECT_EQ(bad.message().rfind("control message: ", 0), 0u) << bad.message();
  LinkError big = errorOf([&] { c->sendControl("{\"t\":\"x\",\"p\":\"" + std::string(262'144, 'a') + "\"}"); });
  EXPECT_EQ(big.message().rfind("frame of ", 0), 0u) << big.message();

  c->sendControl("{\"b\":1,\"a\":2,\"t\":\"x\"}");
  EXPECT_EQ(s->recvControl(), "{\"a\":2,\"b\":1,\"t\":\"x\"}");
  c->close(0, "done");
  // The peer's "bye" is a control message like any other; then the queue ends.
  EXPECT_EQ(s->recvControl(), "{\"reason\":\"done\",\"t\":\"bye\"}");
  EXPECT_EQ(s->recvControl(), std::nullopt);
}

TEST_F(FacadeSession, DatagramChannelsAndHeaders) {
  auto sessions = pair();
  auto& c = sessions.first;
  auto& s = sessions.second;
  for (uint8_t channel : {0, 16}) {
    LinkError e = errorOf([&] { c->sendDatagram(channel, "x"); });
    EXPECT_EQ(e.message(), "datagram channel " + std::to_string(channel) + " is not 1…15");
    e = errorOf([&] { s->recvDatagram(channel); });
    EXPECT_EQ(e.message(), "datagram channel " + std::to_string(channel) + " is not 1…15");
  }
  for (Bytes raw : {Bytes("\x01x"), Bytes("\x12x"), Bytes()}) {
    LinkError e = errorOf([&] { c->sendDatagramRaw(raw); });
    EXPECT_EQ(e.message(), "datagram header is not channel << 4 | 1");
  }
  c->sendDatagram(6, "hi");
  EXPECT_EQ(s->recvDatagram(6), Bytes("\x61hi"));
  c->sendDatagramRaw("\x71raw");
  EXPECT_EQ(s->recvDatagram(7), Bytes("\x71raw"));
  EXPECT_EQ(c->stats().datagramsSent, 2u);
  c->close(0, "");
  EXPECT_EQ(s->recvDatagram(6), std::nullopt);
}

TEST_F(FacadeSession, HowSessionsEnd) {
  struct Case {
    uint64_t code;
    std::string reason;
    std::string local;
    std::string remote;
  };
  const Case cases[] = {
      {0, "", "normal locally", "normal by peer"},
      {99, "x", "other locally: x", "other by peer: x"},
      {5, "restart", "shutting-down locally: restart", "shutting-down by peer: restart"},
  };
  for (const auto& k : cases) {
    auto sessions = pair();
    auto& c = sessions.first;
    auto& s = sessions.second;
    c->close(k.code, k.reason);
    CloseInfo here = c->closed(), there = s->closed();
    EXPECT_EQ(here.code, k.code);
    EXPECT_EQ(here.reason, k.reason);
    EXPECT_FALSE(here.remote);
    EXPECT_EQ(here.description, k.local);
    EXPECT_TRUE(there.remote);
    EXPECT_EQ(there.description, k.remote);
    EXPECT_TRUE(c->isClosed());
    c->close(1, "again");  // returns at once
    EXPECT_EQ(c->closed().description, k.local);
  }
}

TEST_F(FacadeSession, EventsOfTheOtherSideWaitForTheEnd) {
  auto sessions = pair();
  auto& c = sessions.first;
  auto& s = sessions.second;
  std::promise<bool> got;
  s->nextClientEvent([&](std::optional<ClientMediaEvent> e) { got.set_value(e.has_value()); });
  auto f = got.get_future();
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  c->close(0, "");
  EXPECT_FALSE(f.get());
  EXPECT_EQ(s->nextServerEvent().has_value(), false);
}

TEST_F(FacadeSession, APanicInsideATaskIsInternal) {
  auto sessions = pair();
  auto& c = sessions.first;
  auto& s = sessions.second;
  testing::failNextTask("boom");
  LinkError e = errorOf([&] { s->recvDatagram(6); });
  EXPECT_EQ(e.kind(), ErrorKind::Internal);
  EXPECT_EQ(e.message(), "panic: boom");
  testing::failNextTask("");
  e = errorOf([&] { s->recvDatagram(6); });
  EXPECT_EQ(e.message(), "panic");
  testing::failNextTask("boom");
  EXPECT_EQ(listener->accept(), nullptr);
  testing::failNextTask("boom");
  EXPECT_EQ(s->closed().description, "internal");
  std::promise<Result<void>> r;
  testing::failNextTask("boom");
  c->sendControl("{\"t\":\"x\"}", [&](Result<void> out) { r.set_value(std::move(out)); });
  auto out = r.get_future().get();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error()->message(), "panic: boom");
  c->close(0, "");
}

TEST_F(FacadeSession, BlockingOnALinkThreadIsRefused) {
  auto sessions = pair();
  auto& c = sessions.first;
  std::promise<std::pair<std::string, bool>> seen;
  // The callback runs on a kk-link thread: the blocking forms must not wait there.
  c->sendControl("{\"t\":\"x\"}", [&](Result<void>) {
    std::string message;
    try {
      c->recvDatagram(6);
    } catch (const LinkError& e) {
      message = e.message();
    }
    bool none = !listener->accept();
    seen.set_value({message, none});
  });
  auto [message, none] = seen.get_future().get();
  EXPECT_EQ(message, "blocking link call on a link thread");
  EXPECT_TRUE(none);
  c->close(0, "");
}

TEST_F(FacadeSession, DuplexCallsNeedTheServersWord) {
  settings.duplex = false;
  auto sessions = pair();
  auto& c = sessions.first;
  auto& s = sessions.second;
  EXPECT_EQ(errorOf([&] { c->requestDuplex({"GET", "/term", {}, true}); }).message(), "the server takes no duplex requests");
  EXPECT_EQ(errorOf([&] { s->requestDuplex({"GET", "/term", {}, true}); }).message(), "only the client sends requests");
  c->close(0, "");
}

// Without a WebRTC hub both WebRTC operations stop at their first hub-free checks.
TEST_F(FacadeSession, WebRtcWithoutAHub) {
  class NoSignal : public RtcSignaler {
   public:
    void signal(std::string, std::shared_ptr<SignalReply>) override { ADD_FAILURE() << "signalled without a hub"; }
  };
  listen();
  EXPECT_EQ(errorOf([&] { client->dialRtc(std::make_shared<NoSignal>(), "sha256:00", test::phoneHello(), 1000); }).message(),
            "no rtc socket");
  EXPECT_EQ(errorOf([&] { listener->acceptRtcOffer("{}", std::string("nope")); }).message(),
            "source_ip: nope is not an IP address");
  EXPECT_EQ(errorOf([&] { listener->acceptRtcOffer("{}", std::string("192.0.2.1")); }).message(), "rtc is not enabled");
  EXPECT_EQ(errorOf([&] { listener->acceptRtcOffer("{}", std::nullopt); }).kind(), ErrorKind::InvalidArgument);
}

TEST(FacadeRtc, DialRtcReachesTheListenerWithThePinnedIdentity) {
  EndpointConfig sc = test::loopbackConfig(Role::server), cc = test::loopbackConfig(Role::client);
  sc.rtcPort = 0;
  cc.rtcPort = 0;
  auto server = bindEndpoint(sc), client = bindEndpoint(cc);
  ServerSettings settings{{"mac-1", "Mac", "linux"}, {}, std::nullopt, std::nullopt, false, std::nullopt, false};
  settings.identityKey = kk_link::test::makeIdentityKey();
  auto listener = server->listen(settings, std::make_shared<test::ScriptedAuth>(), std::make_shared<test::ScriptedRpc>());
  auto signal = std::make_shared<test::ListenerSignal>(listener);
  std::string pin = identityFingerprint(*settings.identityKey);
  auto session = client->dialRtc(signal, pin, test::phoneHello(), 5000);
  auto accepted = listener->accept();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(session->transport(), Transport::rtc);
  EXPECT_EQ(accepted->transport(), Transport::rtc);
  EXPECT_EQ(errorOf([&] { client->dialRtc(signal, "sha256:" + std::string(64, '0'), test::phoneHello(), 5000); }).message(),
            "key does not match the pinned fingerprint");
  session->close(0, "");
  client->close();
  server->close();
}

TEST_F(FacadeSession, AuthenticatorAnswers) {
  struct Case {
    const char* name;
    std::function<void(const AuthRequest&, std::shared_ptr<AuthReply>)> decide;
    std::optional<std::string> denied;  // the dial's error text, none when admitted
  };
  std::shared_ptr<AuthReply> kept;
  std::vector<std::string> answers;
  const Case cases[] = {
      {"released", [](const AuthRequest&, std::shared_ptr<AuthReply>) {}, "denied (busy): no answer"},
      {"thrown", [](const AuthRequest&, std::shared_ptr<AuthReply>) { throw std::runtime_error("x"); },
       "denied (busy): no answer"},
      {"denied", [](const AuthRequest&, auto r) { r->deny(DenyCode::unauthorized, "who are you"); },
       "denied (unauthorized): who are you"},
      {"twice",
       [&](const AuthRequest&, auto r) {
         r->accept("{\"n\":1}");
         try {
           r->accept("{\"n\":2}");
         } catch (const LinkError& e) {
           answers.push_back(e.message());
         }
       },
       std::nullopt},
      {"bad principal then deny",
       [&](const AuthRequest&, auto r) {
         try {
           r->accept("{nope");
         } catch (const LinkError& e) {
           answers.push_back(e.message().substr(0, 15));
         }
         r->deny(DenyCode::rateLimited, "later");
       },
       "denied (rate-limited): later"},
      {"later from another thread",
       [&](const AuthRequest& req, auto r) {
         EXPECT_EQ(req.sourceAddr.value_or("").rfind("127.0.0.1:", 0), 0u);
         EXPECT_EQ(req.path, PathKind::lan);
         EXPECT_EQ(req.clientKey.size(), 64u);
         std::thread([r] { r->accept("7"); }).detach();
       },
       std::nullopt},
  };
  listen();
  for (const auto& k : cases) {
    auth->decide = k.decide;
    try {
      auto c = dial();
      EXPECT_FALSE(k.denied) << k.name;
      auto s = listener->accept();
      ASSERT_TRUE(s) << k.name;
      c->close(0, "");
    } catch (const LinkError& e) {
      EXPECT_EQ(std::string(e.what()), k.denied.value_or("admitted")) << k.name;
    }
  }
  EXPECT_EQ(answers, (std::vector<std::string>{"already answered", "principal_json:"}));
}

}  // namespace
}  // namespace kk_link_ffi
