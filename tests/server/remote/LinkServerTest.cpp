#include "server/remote/LinkServer.h"

#include "base/async/Completion.h"
#include "base/Log.h"
#include "platform/virtual/VirtualDesktop.h"
#include "server/accounts/RemoteIdentity.h"
#include "server/remote/LinkStatus.h"
#include "server/remote/RemoteAccess.h"
#include "server/terminal/TerminalStore.h"
#include "support/StopAndWait.h"
#include "support/TempFolder.h"
#include "support/WatchedLog.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <mutex>

namespace kelo {
namespace {

using namespace kk_link_ffi;

struct LinkServerTest : ::testing::Test {
  TempFolder folder;
  ManualClock clock;
  RemoteDevices devices{(folder.path / "devices.json").string(), clock};
  WatchedLog log;
  RemoteIdentity identity = RemoteIdentity::loadOrCreate(folder.path.string());

  std::shared_ptr<LinkServer> make(LinkOptions options) {
    options.rtc = false;
    if (options.bindAddresses.empty()) options.bindAddresses = {"127.0.0.1"};
    return std::make_shared<LinkServer>(options, LinkServer::Mode{&devices, nullptr},
                                        LinkServerIdentity{"server-1", "Test Mac", identity.signingKey},
                                        folder.path.string(), clock);
  }
  static LinkOptions anyPort() {
    LinkOptions o;
    o.port = 0;
    return o;
  }
};

// Holds a UDP port on 127.0.0.1 so the listener cannot bind it.
struct TakenPort {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  uint16_t port = 0;
  TakenPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~TakenPort() { ::close(fd); }
};

TEST_F(LinkServerTest, ATakenPortIsTriedFourTimesThenAnyPort) {
  TakenPort taken;
  LinkOptions options;
  options.port = taken.port;
  auto server = make(options);
  server->start();
  std::string prefix = "link: cannot bind udp port " + std::to_string(taken.port);
  for (size_t n = 1; n <= 5; ++n) {
    ASSERT_TRUE(log.waitFor(prefix, n)) << n;
    clock.advance(LinkServer::bindRetry);
  }
  ASSERT_TRUE(log.waitFor("link: listening on udp port "));
  auto failures = log.starting(prefix);
  ASSERT_EQ(failures.size(), 5u);
  for (size_t i = 0; i < 4; ++i) EXPECT_NE(failures[i].find("; trying again in 1 s"), std::string::npos) << failures[i];
  EXPECT_NE(failures[4].find("; trying any port in 1 s"), std::string::npos);
  auto status = server->statusJSON();
  ASSERT_TRUE(status);
  EXPECT_NE((*status)["port"], taken.port);
  EXPECT_TRUE(testing::stopAndWait(*server));
  EXPECT_TRUE(log.waitFor("link: listener stopped"));
  EXPECT_FALSE(server->statusJSON());
}

TEST_F(LinkServerTest, ABadBindAddressTurnsTheLinkOffOnce) {
  LinkOptions options = anyPort();
  options.bindAddresses = {"127.0.0.1", "", "x"};
  auto server = make(options);
  server->start();
  ASSERT_TRUE(log.waitFor("link: off: "));
  clock.advance(5);
  EXPECT_EQ(log.starting("link: off: ").size(), 1u);
  EXPECT_TRUE(log.starting("link: cannot bind").empty());
  EXPECT_TRUE(testing::stopAndWait(*server));
}

TEST_F(LinkServerTest, StatusHidesRelayQueriesAndStopClearsTheSlots) {
  LinkOptions options = anyPort();
  auto server = make(options);
  server->start();
  ASSERT_TRUE(log.waitFor("link: listening on udp port "));
  EXPECT_NE(log.starting("link: listening")[0].find(", relays none)"), std::string::npos);
  auto status = LinkStatus::current();
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["id"].get<std::string>().size(), 64u);
  EXPECT_TRUE((*status)["relays"].empty());
  EXPECT_FALSE(status->contains("rtc"));
  EXPECT_FALSE(LinkRtcSignaling::answer()) << "no WebRTC port, no offer handler";
  EXPECT_EQ(LinkServer::current(), server);
  EXPECT_TRUE(testing::stopAndWait(*server));
  EXPECT_FALSE(LinkStatus::current());
  EXPECT_FALSE(LinkServer::current());
}

TEST_F(LinkServerTest, SessionsOfPairedDevicesGetPeersAndStopClosesThem) {
  auto server = make(anyPort());
  server->start();
  ASSERT_TRUE(log.waitFor("link: listening on udp port "));
  auto status = *server->statusJSON();
  EndpointConfig c;
  c.role = Role::client;
  c.secretKey = generateLinkKey();
  c.bindIps = {"127.0.0.1"};
  auto phone = bindEndpoint(c);
  DialTarget target{status["id"], {}, {"127.0.0.1:" + std::to_string(status["port"].get<int>())}};
  auto code = devices.startPairing().code;
  auto session = phone->dial(target, Hello{"pair " + code, {"phone-test-01", "Test Phone"}, {"t", "1"}, {}}, 5000);
  Json principal = parseJson(session->welcome().principalJson);
  std::string token = principal["token"];
  EXPECT_EQ(session->welcome().server.platform, "mac");
  auto second = phone->dial(target, Hello{"bearer " + token, {"phone-test-01", "Test Phone"}, {"t", "1"}, {}}, 5000);

  // A call is served by the session's peer, as soon as it is made.
  auto reply = second->request(RpcRequest{"GET", "/nothing", {}, false}, "");
  EXPECT_EQ(reply->status(), 404) << "the session's peer answers";
  EXPECT_TRUE(server->peer(second->id()));

  EXPECT_TRUE(testing::stopAndWait(*server));
  for (auto& s : {session, second}) {
    CloseInfo closed = s->closed();
    EXPECT_EQ(closed.code, raw(LinkCloseCode::shuttingDown));
    EXPECT_EQ(closed.reason, "link listener stopped");
  }
  phone->close();
}

// Sessions of one paired phone, and the dial target of the listener.
struct Phone {
  std::shared_ptr<LinkEndpoint> endpoint;
  DialTarget target;
  std::string token;

  static Phone pair(LinkServer& server, RemoteDevices& devices) {
    auto status = *server.statusJSON();
    EndpointConfig c;
    c.role = Role::client;
    c.secretKey = generateLinkKey();
    c.bindIps = {"127.0.0.1"};
    Phone phone{bindEndpoint(c),
                DialTarget{status["id"], {}, {"127.0.0.1:" + std::to_string(status["port"].get<int>())}}, ""};
    auto code = devices.startPairing().code;
    auto first = phone.endpoint->dial(phone.target, Hello{"pair " + code, {"phone-test-01", "Test Phone"}, {"t", "1"}, {}}, 5000);
    phone.token = parseJson(first->welcome().principalJson)["token"];
    first->close(raw(LinkCloseCode::normal), "paired");
    return phone;
  }
  std::shared_ptr<LinkSession> dial() {
    return endpoint->dial(target, Hello{"bearer " + token, {"phone-test-01", "Test Phone"}, {"t", "1"}, {}}, 5000);
  }
};

void expectGoodbye(const std::shared_ptr<LinkSession>& session, const std::string& name) {
  CloseInfo closed = session->closed();
  EXPECT_EQ(closed.code, raw(LinkCloseCode::shuttingDown)) << name;
  EXPECT_EQ(closed.reason, "link listener stopped") << name;
}

// Without router mappings, whose release has a deadline of its own.
LinkOptions unmapped() {
  LinkOptions o;
  o.port = 0;
  o.portMapping = false;
  return o;
}

TEST_F(LinkServerTest, AStopSaysGoodbyeToManySessionsAtOnceWithinTheExitDeadline) {
  auto server = make(unmapped());
  server->start();
  ASSERT_TRUE(log.waitFor("link: listening on udp port "));
  auto phone = Phone::pair(*server, devices);
  std::vector<std::shared_ptr<LinkSession>> sessions;
  for (int i = 0; i < 16; ++i) sessions.push_back(phone.dial());
  // Bounded at 5 s: every session becomes a peer right after it is accepted.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (auto& session : sessions) {
    while (!server->peer(session->id()) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_TRUE(server->peer(session->id()));
  }

  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::stopAndWait(*server)) << "the stop never finished";
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2)) << "past the exit's deadline";
  for (size_t i = 0; i < sessions.size(); ++i) expectGoodbye(sessions[i], "session " + std::to_string(i));
  phone.endpoint->close();
}

TEST_F(LinkServerTest, ASessionStillBeingAcceptedWhenTheListenerStopsGetsTheGoodbyeToo) {
  auto server = make(unmapped());
  auto stopped = std::make_shared<DoneSignal>();
  std::atomic<int> accepting{0};
  // The third session (after the pairing's and a peer's) is taken from the listener as the
  // listener stops.
  server->onAccepting = [&] {
    if (++accepting == 3) server->stop([stopped] { stopped->set(); });
  };
  server->start();
  ASSERT_TRUE(log.waitFor("link: listening on udp port "));
  auto phone = Phone::pair(*server, devices);
  auto peer = phone.dial();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!server->peer(peer->id()) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(server->peer(peer->id()));
  auto late = phone.dial();
  ASSERT_TRUE(stopped->waitFor(10)) << "the stop never finished";
  EXPECT_EQ(accepting, 3);
  EXPECT_FALSE(server->peer(late->id()));
  expectGoodbye(peer, "the peer");
  expectGoodbye(late, "the session being accepted");
  phone.endpoint->close();
}

// The link serves a session's calls once its welcome is out, which can be before the listener
// has taken the session from its queue and made its peer. Here the second session's acceptance
// is held until its first call is there: the call waits for the peer instead of being refused,
// or, when the session is refused on acceptance, is over with the session's end.
TEST_F(LinkServerTest, ACallBeforeItsSessionsPeerWaitsForIt) {
  struct Case {
    std::string name;
    bool removeDevice;  // while the call waits
    int status;         // 0: the session is closed first
  };
  size_t listeners = 0;
  for (const Case& c : {Case{"accepted", false, 404}, Case{"refused", true, 401}}) {
    auto server = make(unmapped());
    auto waiting = std::make_shared<DoneSignal>(), over = std::make_shared<DoneSignal>();
    std::atomic<int> accepting{0};
    server->onPeerWait = [=](uint64_t, bool done) { (done ? over : waiting)->set(); };
    // The first session is the pairing's.
    server->onAccepting = [&, waiting] {
      if (++accepting != 2) return;
      EXPECT_TRUE(waiting->waitFor(10)) << c.name << ": no call waited";
      if (c.removeDevice) devices.remove("phone-test-01");
    };
    server->start();
    ASSERT_TRUE(log.waitFor("link: listening on udp port ", ++listeners));
    auto phone = Phone::pair(*server, devices);
    auto session = phone.dial();
    int status = 0;
    try {
      status = session->request(RpcRequest{"GET", "/nothing", {}, false}, "")->status();
    } catch (const LinkError&) {
      // The refused session's close can overtake the answer.
      if (!c.removeDevice) throw;
    }
    // The manual clock never moved: only the peer, or the session's end, ended the wait.
    EXPECT_TRUE(over->waitFor(10)) << c.name;
    if (!c.removeDevice || status != 0) {
      EXPECT_EQ(status, c.status) << c.name;
    }
    EXPECT_EQ(server->peer(session->id()) != nullptr, !c.removeDevice) << c.name;
    EXPECT_TRUE(testing::stopAndWait(*server));
    phone.endpoint->close();
  }
}

// A phone paired with the running listener.
struct LinkCallTest : LinkServerTest {
  std::shared_ptr<platform::VirtualDesktop> desktop = std::make_shared<platform::VirtualDesktop>();
  std::shared_ptr<LinkServer> server;
  std::shared_ptr<LinkEndpoint> phone;
  std::shared_ptr<LinkSession> session;
  void SetUp() override {
    platform::Platform::setCurrent(desktop);
    server = make(anyPort());
    server->start();
    ASSERT_TRUE(log.waitFor("link: listening on udp port "));
    auto status = *server->statusJSON();
    EndpointConfig c;
    c.role = Role::client;
    c.secretKey = generateLinkKey();
    c.bindIps = {"127.0.0.1"};
    phone = bindEndpoint(c);
    DialTarget target{status["id"], {}, {"127.0.0.1:" + std::to_string(status["port"].get<int>())}};
    auto code = devices.startPairing().code;
    session = phone->dial(target, Hello{"pair " + code, {"phone-test-01", "Test Phone"}, {"t", "1"}, {}}, 5000);
    // A first call waits for the session's peer: the tests change the registry under a peer.
    ASSERT_EQ(call("GET", "/nothing").first, 404);
    ASSERT_TRUE(server->peer(session->id()));
  }
  void TearDown() override {
    EXPECT_TRUE(testing::stopAndWait(*server));
    phone->close();
    RemoteControl::shared().releaseAny("test over");
    platform::Platform::setCurrent(nullptr);
  }
  std::pair<int, std::string> call(std::string method, std::string path, bool duplex = false) {
    if (duplex) {
      auto reply = session->requestDuplex(RpcRequest{method, path, {}, true});
      return {reply->status(), reply->readAll(1 << 20)};
    }
    auto reply = session->request(RpcRequest{method, path, {}, false}, "");
    return {reply->status(), reply->readAll(1 << 20)};
  }
};

TEST_F(LinkCallTest, CallsPassTheAllowListThenTheRouter) {
  struct Case {
    std::string method, path;
    bool duplex;
    int status;
    std::string error;  // empty: a 200 answer
  } cases[] = {
      {"GET", "/stream", false, 404, "not available over RPC"},
      {"GET", "/stream?display=2", false, 404, "not available over RPC"},
      {"GET", "/nothing", false, 404, "no such endpoint /nothing"},
      {"POST", "/status", false, 404, "no such endpoint /status"},
      {"GET", "/remote", false, 404, "no such endpoint /remote"},
      {"GET", "/%73tatus", false, 404, "no such endpoint /%73tatus"},
      {"GET", "/status", true, 400, "no duplex requests on /status"},
      {"get", "/status?x=1", false, 200, ""},
  };
  for (auto& c : cases) {
    auto [status, body] = call(c.method, c.path, c.duplex);
    EXPECT_EQ(status, c.status) << c.method << " " << c.path;
    Json reply = parseJson(body);
    if (c.error.empty())
      EXPECT_TRUE(reply.contains("link") && reply["features"]["link"] == true) << body.substr(0, 300);
    else
      EXPECT_EQ(reply, Json({{"error", c.error}})) << c.method << " " << c.path;
  }
}

TEST_F(LinkCallTest, ADeviceRemovedAfterItsSessionOpenedIsUnauthorized) {
  ASSERT_TRUE(devices.remove("phone-test-01"));
  auto [status, body] = call("GET", "/status");
  EXPECT_EQ(status, 401);
  EXPECT_EQ(parseJson(body), Json({{"error", "unauthorized"}}));
  EXPECT_EQ(call("GET", "/term/sessions").first, 401);
}

TEST_F(LinkCallTest, TerminalCallsGoToTheTerminalEntry) {
  std::string seen;
  LinkPeer::setTerminalEntry([&](const std::string& method, const std::string& path, bool, const Bytes&,
                                 std::shared_ptr<RpcResponder> responder, const RemoteDevice& device) {
    seen = method + " " + path + " " + device.id;
    responder->respond(403, {{"content-type", "application/json"}}, R"({"error":"off"})");
  });
  EXPECT_EQ(call("GET", "/term/sessions?x=1").first, 403);
  LinkPeer::setTerminalEntry(nullptr);
  EXPECT_EQ(seen, "GET /term/sessions?x=1 phone-test-01");
}

TEST_F(LinkCallTest, TerminalCallsReachTheTerminalRoutesAndTheirChannel) {
  auto access = std::make_shared<RemoteAccess>();
  RemoteAccess::setCurrent(access);
  struct Reset {
    ~Reset() {
      TerminalStore::shared().endAll(TerminalEnd::killed());
      RemoteAccess::setCurrent(nullptr);
    }
  } reset;

  auto [listed, sessions] = call("GET", "/term/sessions");
  EXPECT_EQ(listed, 200);
  EXPECT_EQ(parseJson(sessions)["sessions"], Json::array());
  EXPECT_EQ(call("POST", "/term/kill").first, 400);
  EXPECT_EQ(call("GET", "/term").first, 400);

  auto reply = session->requestDuplex(RpcRequest{"GET", "/term?cols=100&rows=30", {}, true});
  ASSERT_EQ(reply->status(), 101);
  std::string id = reply->headers()["x-term-session"];
  ASSERT_FALSE(id.empty());
  auto channel = reply->duplex();
  // Text messages only: the shell's output does not matter here.
  auto nextText = [&]() -> Json {
    while (auto message = channel->recv())
      if (auto* text = std::get_if<DuplexMessage::Text>(&message->value)) return parseJson(text->text);
    return nullptr;
  };
  Json attached = nextText();
  EXPECT_EQ(attached["t"], "attached");
  EXPECT_EQ(attached["session"], id);
  EXPECT_EQ(attached["cols"], 100);
  auto terminal = TerminalStore::shared().session(id);
  ASSERT_TRUE(terminal);

  channel->send(DuplexMessage{DuplexMessage::Text{R"({"t":"resize","cols":90,"rows":20})"}});
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (terminal->cols() != 90 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(terminal->cols(), 90);

  auto killed = session->request(RpcRequest{"POST", "/term/kill", {}, false}, Json{{"id", id}}.dump());
  EXPECT_EQ(killed->status(), 200);
  EXPECT_EQ(nextText(), Json({{"t", "detached"}, {"reason", "killed"}}));
  EXPECT_FALSE(channel->recv());

  access->settings.terminal = false;
  auto [off, refusal] = call("GET", "/term/sessions");
  EXPECT_EQ(off, 403);
  EXPECT_EQ(parseJson(refusal)["code"], "terminal-off");
}

// The next control message for the phone that is not the core's own.
Json nextMessage(LinkSession& session) {
  while (auto text = session.recvControl()) {
    Json m = parseJson(*text);
    std::string t = m.value("t", "");
    if (t == "control" || t == "input.rejected") return m;
  }
  return nullptr;
}

TEST_F(LinkCallTest, InputNeedsControlAndControlIsAnsweredWithItsRid) {
  session->sendInput(InputKind::discrete, R"({"type":"click","x":0.5,"y":0.5})");
  Json refused = nextMessage(*session);
  EXPECT_EQ(refused["t"], "input.rejected");
  EXPECT_EQ(refused["status"], 409);
  EXPECT_EQ(refused["code"], "no-control");
  EXPECT_EQ(refused["message"], "take control of the screen first (POST /control)");
  EXPECT_TRUE(desktop->virtualInput().records().empty());

  session->sendControl(R"({"t":"control.take","rid":7})");
  Json announced = nextMessage(*session);
  EXPECT_EQ(announced, Json({{"t", "control"}, {"granted", true},
                             {"holder", {{"id", "phone-test-01"}, {"name", "Test Phone"}}}}));
  Json answer = nextMessage(*session);
  EXPECT_EQ(answer["rid"], 7);
  EXPECT_EQ(answer["granted"], true);

  session->sendInput(InputKind::move, R"({"type":"move","x":0.25,"y":0.75,"seq":50000000})");
  // Events apply in order: once the bad key's refusal is here the move was posted.
  session->sendInput(InputKind::discrete, R"({"type":"key","key":"F13"})");
  Json bad = nextMessage(*session);
  EXPECT_EQ(bad["code"], "bad-event");
  EXPECT_EQ(bad["message"], "unknown key F13");
  EXPECT_EQ(desktop->virtualInput().pointer(), (platform::GlobalPoint{480, 810}));

  session->sendControl(R"({"t":"control.release","rid":null})");
  Json released = nextMessage(*session);
  EXPECT_EQ(released["holder"], nullptr);
  Json releaseAnswer = nextMessage(*session);
  EXPECT_FALSE(releaseAnswer.contains("rid")) << "a null rid is not echoed";
  EXPECT_EQ(releaseAnswer["granted"], false);
}

TEST(LinkOutboxTest, PastItsLimitTheOldestRefusalsGoFirst) {
  LinkOutbox outbox(10);
  outbox.push("aaaa", true);
  outbox.push("bbbb", false);
  outbox.push("cccc", true);
  outbox.push("dd", false);  // 14 bytes: the oldest refusal goes
  EXPECT_EQ(outbox.queuedBytes(), 10u);
  outbox.finish();
  std::vector<std::string> left;
  while (auto t = outbox.pop()) left.push_back(*t);
  EXPECT_EQ(left, (std::vector<std::string>{"bbbb", "cccc", "dd"}));
  outbox.push("late", false);
  EXPECT_EQ(outbox.pop(), std::nullopt) << "nothing is queued once finished";
}

}  // namespace
}  // namespace kelo
