#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "../core/IdentityKeys.h"
#include "Loopback.h"
#include "support/TimeScale.h"

namespace kk_link_ffi {
namespace {

// Calls served by a table of paths; each answer runs on a thread of its own, as the service
// answers, so the blocking responder forms may be used.
struct FacadeCalls : test::Loopback {
  std::map<std::string, std::function<void(RpcRequest, Bytes, std::shared_ptr<RpcResponder>)>> routes;
  std::vector<std::string> notes;  // what the handlers saw go wrong
  std::mutex notesMutex;
  std::shared_ptr<LinkSession> c, s;

  void note(const std::string& n) {
    std::lock_guard lock(notesMutex);
    notes.push_back(n);
  }
  std::vector<std::string> takeNotes() {
    std::lock_guard lock(notesMutex);
    return std::exchange(notes, {});
  }
  template <class F>
  void noteError(F f) {
    try {
      f();
      note("ok");
    } catch (const LinkError& e) {
      note(e.what());
    }
  }

  void SetUp() override {
    test::Loopback::SetUp();
    settings.maxRequestBody = 4'194'304;
    rpc->serve = [this](std::shared_ptr<LinkSession>, RpcRequest r, Bytes body, std::shared_ptr<RpcResponder> responder) {
      auto it = routes.find(r.path);
      if (it == routes.end()) return;  // released unanswered: the client sees a reset
      // A handler still running when the test's link shuts down sees its calls fail; that ends
      // only the handler's thread.
      std::thread([f = it->second, r, body = std::move(body), responder] {
        try {
          f(r, body, responder);
        } catch (const LinkError&) {
        }
      }).detach();
    };
    std::tie(c, s) = pair();
  }
  void TearDown() override {
    c->close(0, "");
    test::Loopback::TearDown();
  }
  std::shared_ptr<RpcResponse> call(const std::string& path, Bytes body = "", Headers headers = {}) {
    return c->request({"POST", path, headers, false}, body);
  }
};

TEST_F(FacadeCalls, ResponderOperationsInTheirOrder) {
  routes["/finish"] = [](RpcRequest, Bytes, auto r) { r->finish(); };
  routes["/respond-empty"] = [](RpcRequest, Bytes, auto r) { r->respond(204, {{"X-Kind", "empty"}}, ""); };
  std::promise<void> piecesDone;  // its last notes come after the client read the whole body
  routes["/pieces"] = [this, &piecesDone](RpcRequest, Bytes body, auto r) {
    noteError([&] { r->write("early"); });
    r->head(200, {{"Content-Type", "text/plain"}});
    noteError([&] { r->head(201, {}); });
    r->write(body);
    r->write("!");
    r->finish();
    noteError([&] { r->finish(); });
    r->stopped();  // at once once finished
    piecesDone.set_value();
  };
  std::promise<void> afterHeadDone;  // its last note comes after the client already saw the reset
  routes["/respond-after-head"] = [this, &afterHeadDone](RpcRequest, Bytes, auto r) {
    r->head(200, {});
    noteError([&] { r->respond(200, {}, "x"); });
    noteError([&] { r->write("x"); });
    afterHeadDone.set_value();
  };
  routes["/not-duplex"] = [this](RpcRequest, Bytes, auto r) {
    noteError([&] { r->acceptDuplex({}); });
    r->respond(200, {}, "plain");
  };
  routes["/big-head"] = [this](RpcRequest, Bytes, auto r) {
    noteError([&] { r->head(200, {{"x", std::string(70'000, 'h')}}); });
    r->respond(200, {}, "small");
  };

  auto finish = call("/finish");
  EXPECT_EQ(finish->status(), 200);
  EXPECT_TRUE(finish->headers().empty());
  EXPECT_EQ(finish->readAll(100), "");
  auto empty = call("/respond-empty");
  EXPECT_EQ(empty->status(), 204);
  EXPECT_EQ(empty->headers(), (Headers{{"x-kind", "empty"}}));
  EXPECT_EQ(empty->chunk(), std::nullopt);
  auto pieces = call("/pieces", "body");
  EXPECT_EQ(pieces->headers().at("content-type"), "text/plain");
  EXPECT_EQ(pieces->readAll(100), "body!");
  piecesDone.get_future().wait();
  // The failed respond resets the stream; a reset may overtake the head it follows, so the
  // client sees it while reading the body or already while waiting for the head.
  LinkError reset(ErrorKind::Internal, "");
  try {
    call("/respond-after-head")->readAll(100);
  } catch (const LinkError& e) {
    reset = e;
  }
  EXPECT_EQ(reset.kind(), ErrorKind::Closed) << reset.what();
  EXPECT_TRUE(reset.message().rfind("response body: ", 0) == 0 || reset.message().rfind("stream reset by peer", 0) == 0)
      << reset.message();
  afterHeadDone.get_future().wait();
  EXPECT_EQ(call("/not-duplex")->readAll(100), "plain");
  EXPECT_EQ(call("/big-head")->readAll(100), "small");
  EXPECT_EQ(takeNotes(), (std::vector<std::string>{
                       "invalid argument: send the response head first",
                       "invalid argument: response head already sent",
                       "session closed: response already finished",
                       "invalid argument: response head already sent",
                       "session closed: response already finished",
                       "invalid argument: not a duplex request",
                       "invalid argument: frame of 70022 bytes is over 65536",
                   }));
}

TEST_F(FacadeCalls, WhatNeverReachesTheHandler) {
  routes["/echo"] = [](RpcRequest, Bytes body, auto r) { r->respond(200, {}, std::to_string(body.size())); };
  struct Case {
    std::string path;
    size_t body;
    uint16_t status;
    std::string answer;
  };
  const Case cases[] = {
      {"/stream", 0, 404, "{\"error\":\"not available over RPC\"}"},
      {"/control?x=1", 0, 404, "{\"error\":\"not available over RPC\"}"},
  };
  for (const auto& k : cases) {
    auto r = call(k.path, Bytes(k.body, 'b'));
    EXPECT_EQ(r->status(), k.status) << k.path << " " << k.body;
    EXPECT_EQ(r->readAll(1 << 20), k.answer) << k.path;
  }
  // Released without an answer: the call fails instead of waiting.
  LinkError e(ErrorKind::Internal, "");
  try {
    call("/nobody");
  } catch (const LinkError& x) {
    e = x;
  }
  EXPECT_EQ(e.kind(), ErrorKind::Closed) << e.what();
}

// A body past the listener's limit on each way a phone comes in. The server answers as soon as
// the body passes the limit and then cancels the upload, which flow control held meanwhile: the
// client sends little more than the limit of a large body, and reads the answer all the same.
TEST(FacadeCallLimits, BodiesPastTheLimitAre413OverQuicAndWebRtc) {
  EndpointConfig sc = test::loopbackConfig(Role::server), cc = test::loopbackConfig(Role::client);
  sc.rtcPort = 0;
  cc.rtcPort = 0;
  auto server = bindEndpoint(sc), client = bindEndpoint(cc);
  ServerSettings settings{{"mac-1", "Mac", "linux"}, {}, std::nullopt, 4'194'304, false, std::nullopt, false};
  settings.identityKey = kk_link::test::makeIdentityKey();
  auto rpc = std::make_shared<test::ScriptedRpc>();
  rpc->serve = [](std::shared_ptr<LinkSession>, RpcRequest, Bytes body, std::shared_ptr<RpcResponder> r) {
    std::thread([r, size = body.size()] { r->respond(200, {}, std::to_string(size)); }).detach();
  };
  auto listener = server->listen(settings, std::make_shared<test::ScriptedAuth>(), rpc);
  const std::string tooLarge = "{\"error\":\"request body too large\"}";
  const std::pair<size_t, std::pair<uint16_t, std::string>> sizes[] = {
      {4'194'304, {200, "4194304"}},
      {4'194'305, {413, tooLarge}},
      {5 << 20, {413, tooLarge}},
      {100 << 20, {413, tooLarge}},
      {1, {200, "1"}},  // the session goes on
  };
  for (Transport transport : {Transport::quic, Transport::rtc}) {
    std::shared_ptr<LinkSession> session =
        transport == Transport::quic
            ? client->dial({server->id(), {}, {"127.0.0.1:" + std::to_string(server->port())}}, test::phoneHello(), 5000)
            : client->dialRtc(std::make_shared<test::ListenerSignal>(listener),
                              identityFingerprint(*settings.identityKey), test::phoneHello(), 5000);
    ASSERT_EQ(session->transport(), transport);
    auto accepted = listener->accept();
    ASSERT_TRUE(accepted);
    for (const auto& [size, answer] : sizes) {
      uint64_t before = session->stats().bytesSent;
      auto r = session->request({"POST", "/echo", {}, false}, Bytes(size, 'b'));
      std::string shown = (transport == Transport::quic ? "QUIC " : "WebRTC ") + std::to_string(size);
      EXPECT_EQ(std::make_pair(r->status(), r->readAll(1 << 10)), answer) << shown;
      // What the server read, plus at most the flow-control window (4 MiB on QUIC, 1 MiB on
      // WebRTC) and the packets' overhead.
      EXPECT_LT(session->stats().bytesSent - before, uint64_t(12 << 20)) << shown;
    }
    session->close(0, "");
  }
  client->close();
  server->close();
}

TEST_F(FacadeCalls, RequestsCarryLowerCaseHeadersAndNoDuplexFlag) {
  std::promise<RpcRequest> seen;
  routes["/h"] = [&](RpcRequest req, Bytes, auto r) {
    seen.set_value(req);
    r->finish();
  };
  c->request({"GET", "/h", {{"X-A", "1"}, {"b", "2"}}, true}, "")->readAll(10);
  RpcRequest req = seen.get_future().get();
  EXPECT_EQ(req.method, "GET");
  EXPECT_FALSE(req.duplex);
  EXPECT_EQ(req.headers, (Headers{{"b", "2"}, {"x-a", "1"}}));
  try {
    s->request({"GET", "/h", {}, false}, "");
    ADD_FAILURE();
  } catch (const LinkError& x) {
    EXPECT_EQ(x.message(), "only the client sends requests");
  }
}

TEST_F(FacadeCalls, BodyLimitsAndCancel) {
  routes["/ten"] = [](RpcRequest, Bytes, auto r) { r->respond(200, {}, "0123456789"); };
  routes["/eleven"] = [](RpcRequest, Bytes, auto r) { r->respond(200, {}, "0123456789a"); };
  std::promise<void> stopped;
  routes["/held"] = [&](RpcRequest, Bytes, auto r) {
    r->head(200, {});
    r->write("part");
    r->stopped();
    stopped.set_value();
  };
  EXPECT_EQ(call("/ten")->readAll(10), "0123456789");
  auto eleven = call("/eleven");
  try {
    eleven->readAll(10);
    ADD_FAILURE();
  } catch (const LinkError& x) {
    EXPECT_EQ(x.kind(), ErrorKind::Protocol);
    EXPECT_EQ(x.message(), "response body over 10 bytes");
  }
  EXPECT_EQ(eleven->chunk(), std::nullopt);
  auto held = call("/held");
  EXPECT_EQ(held->chunk(), "part");
  held->cancel();
  EXPECT_EQ(held->readAll(100), "");
  EXPECT_EQ(stopped.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST_F(FacadeCalls, DuplexStreams) {
  std::promise<std::shared_ptr<LinkDuplex>> serverSide;
  routes["/term"] = [&](RpcRequest req, Bytes, auto r) {
    EXPECT_TRUE(req.duplex);
    auto d = r->acceptDuplex({{"X-Term", "1"}});
    noteError([&] { r->finish(); });
    serverSide.set_value(d);
  };
  routes["/refuse"] = [](RpcRequest, Bytes, auto r) { r->respond(403, {}, "{\"error\":\"no\"}"); };
  auto refused = c->requestDuplex({"GET", "/refuse", {}, false});
  EXPECT_EQ(refused->status(), 403);
  EXPECT_EQ(refused->duplex(), nullptr);
  EXPECT_EQ(refused->readAll(100), "{\"error\":\"no\"}");

  auto answer = c->requestDuplex({"GET", "/term", {}, false});
  ASSERT_EQ(answer->status(), 101);
  EXPECT_EQ(answer->headers().at("x-term"), "1");
  auto mine = answer->duplex();
  ASSERT_TRUE(mine);
  EXPECT_EQ(answer->duplex(), mine);
  EXPECT_EQ(answer->readAll(100), "");
  auto theirs = serverSide.get_future().get();

  using M = DuplexMessage;
  const M messages[] = {{M::Text{""}}, {M::Text{"héllo"}}, {M::Binary{std::string("\0\1", 2)}}, {M::Close{1000, ""}},
                        {M::Binary{Bytes(1'048'576, 'x')}}};
  for (const auto& m : messages) mine->send(m);
  for (const auto& m : messages) EXPECT_EQ(theirs->recv(), m);
  try {
    mine->send({M::Binary{Bytes(1'048'577, 'x')}});
    ADD_FAILURE();
  } catch (const LinkError& x) {
    EXPECT_EQ(x.message(), "message of 1048577 bytes is over 1048576");
  }
  theirs->send({M::Text{"back"}});
  EXPECT_EQ(mine->recv(), (M{M::Text{"back"}}));
  mine->finish();
  mine->finish();
  EXPECT_EQ(theirs->recv(), std::nullopt);
  try {
    mine->send({M::Text{"late"}});
    ADD_FAILURE();
  } catch (const LinkError& x) {
    EXPECT_EQ(x.message(), "duplex stream finished");
  }
  // A cancel wakes a waiting recv, and later ones give none at once.
  std::promise<bool> woke;
  mine->recv([&](Result<std::optional<M>> r) { woke.set_value(r.ok() && !r.value()); });
  mine->cancel();
  EXPECT_TRUE(woke.get_future().get());
  EXPECT_EQ(mine->recv(), std::nullopt);
  EXPECT_EQ(takeNotes(), (std::vector<std::string>{"session closed: response already finished"}));
}

// A receive the reset stream fails ends with that failure instead of waiting for a cancel
// that may never come.
TEST_F(FacadeCalls, ADuplexDroppedUnfinishedFailsTheOtherSidesReceives) {
  routes["/drop"] = [](RpcRequest, Bytes, auto r) {
    auto d = r->acceptDuplex({});
    // Dropped when its first message came, unfinished: the stream is reset.
    d->recv();
  };
  auto answer = c->requestDuplex({"GET", "/drop", {}, false});
  ASSERT_EQ(answer->status(), 101);
  auto mine = answer->duplex();
  ASSERT_TRUE(mine);
  auto waiting = std::make_shared<std::promise<std::string>>();
  mine->recv([waiting](Result<std::optional<DuplexMessage>> r) {
    waiting->set_value(r.ok() ? "a message or the end" : r.error()->what());
  });
  mine->send({DuplexMessage::Text{"bye"}});
  auto failed = waiting->get_future();
  // Bounds that only keep a broken build from hanging: the reset comes in a round trip.
  const auto bound = ::kelo::testing::scaled(std::chrono::seconds(20));
  ASSERT_EQ(failed.wait_for(bound), std::future_status::ready) << "the waiting recv never ended";
  EXPECT_NE(failed.get().find("reset"), std::string::npos);
  // The stream is over for this side: a later recv answers at once.
  auto later = std::make_shared<std::promise<void>>();
  mine->recv([later](Result<std::optional<DuplexMessage>>) { later->set_value(); });
  EXPECT_EQ(later->get_future().wait_for(bound), std::future_status::ready) << "a later recv never ended";
}

}  // namespace
}  // namespace kk_link_ffi
