#include "server/remote/signal/RemoteSignal.h"

#include "base/Crypto.h"
#include "base/text/Encoding.h"
#include "base/Log.h"

#include <gtest/gtest.h>

#include <condition_variable>

namespace kelo {
namespace {

// A transport whose connections the test drives by hand.
struct FakeServer {
  struct Connection : SignalConnection {
    SignalEndpoint endpoint;
    SignalEvents events;
    std::mutex lock;
    std::condition_variable wrote;
    std::vector<std::string> sent;
    std::optional<uint16_t> closedWith;
    void send(std::string text) override {
      std::lock_guard guard(lock);
      sent.push_back(std::move(text));
      wrote.notify_all();
    }
    void close(uint16_t code, std::function<void()> closed) override {
      {
        std::lock_guard guard(lock);
        closedWith = code;
      }
      if (closed) closed();
    }
    std::vector<std::string> take() {
      std::lock_guard guard(lock);
      return std::exchange(sent, {});
    }
  };
  std::vector<std::shared_ptr<Connection>> connections;

  SignalConnect connect() {
    return [this](const SignalEndpoint& endpoint, SignalEvents events) {
      auto connection = std::make_shared<Connection>();
      connection->endpoint = endpoint;
      connection->events = std::move(events);
      connections.push_back(connection);
      return connection;
    };
  }
};

RemoteSignal::Base base(const std::string& text) { return std::get<RemoteSignal::Base>(RemoteSignal::parseBase(text)); }

struct RemoteSignalTest : ::testing::Test {
  void SetUp() override {
    Log::setSink([this](std::string_view line) {
      std::lock_guard guard(logLock);
      lines.emplace_back(line);
    });
    signal = std::make_shared<RemoteSignal>(key, base("wss://signal.example/"), clock, server.connect());
    signal->start();
    signal->flush();
  }
  void TearDown() override {
    signal->stop();
    signal.reset();
    LinkRtcSignaling::setAnswer(nullptr);
    Log::setSink(nullptr);
  }

  FakeServer::Connection& current() { return *server.connections.back(); }
  void say(const std::string& text) {
    current().events.text(text);
    signal->flush();
  }
  void fail(uint16_t code = 0, std::string reason = "") {
    current().events.failed("the server went away", code, std::move(reason));
    signal->flush();
  }
  void advance(double seconds) {
    clock.advance(seconds);
    signal->flush();
  }
  void register_() {
    say(R"({"nonce":"n1","type":"challenge"})");
    say(R"({"type":"ready"})");
    current().take();
  }
  // Waits for the reply that an answer sends from its own thread.
  std::vector<std::string> waitForSent(size_t count) {
    auto& connection = current();
    {
      std::unique_lock guard(connection.lock);
      // Bounded only so that a broken client fails the test instead of hanging it.
      connection.wrote.wait_for(guard, std::chrono::seconds(10), [&] { return connection.sent.size() >= count; });
    }
    return connection.take();
  }
  std::vector<std::string> logged() {
    std::lock_guard guard(logLock);
    return lines;
  }

  std::string key = crypto::generateP256Key();
  ManualClock clock;
  FakeServer server;
  std::shared_ptr<RemoteSignal> signal;
  std::mutex logLock;
  std::vector<std::string> lines;
};

TEST(RemoteSignalConfig, ReadsTheSettingTrimmedAndRefusesWhatItCannotUseSafely) {
  EXPECT_FALSE(RemoteSignal::baseURL({}));
  for (const char* off : {"", " off ", "\t", "off"})
    EXPECT_FALSE(RemoteSignal::baseURL({{"KELO_SIGNAL_URL", off}})) << off;
  struct Case {
    const char* text;
    const char* target;  // none: refused
    bool secure;
    uint16_t port;
  } cases[] = {
      {"wss://signal.example", "", true, 443},         {"wss://signal.example/", "", true, 443},
      {"wss://h.example:8443/pre/fix/", "/pre/fix", true, 8443}, {"ws://127.0.0.1:9000", "", false, 9000},
      {"ws://[::1]:9/x", "/x", false, 9},              {"ws://192.0.2.1/", nullptr, false, 0},
      {"https://signal.example", nullptr, true, 0},    {"signal", nullptr, true, 0},
      {"wss://:443", nullptr, true, 0},                {"wss://h.example:99999", nullptr, true, 0},
      {"wss://user:pw@h.example", nullptr, true, 0},   {"wss://h.example/?token=1", nullptr, true, 0},
  };
  for (auto& c : cases) {
    auto parsed = RemoteSignal::parseBase(c.text);
    if (!c.target) {
      EXPECT_TRUE(std::holds_alternative<RemoteSignal::Refused>(parsed)) << c.text;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<RemoteSignal::Base>(parsed)) << c.text;
    auto& endpoint = std::get<RemoteSignal::Base>(parsed).endpoint;
    EXPECT_EQ(endpoint.target, c.target) << c.text;
    EXPECT_EQ(endpoint.secure, c.secure) << c.text;
    EXPECT_EQ(endpoint.port, c.port) << c.text;
  }
  EXPECT_EQ(std::get<RemoteSignal::Refused>(RemoteSignal::parseBase("ws://192.0.2.1/")).why,
            "ws:// only to a loopback address; use wss://");
}

TEST(RemoteSignalMessages, ClosesDetailAndLinkMessagesHaveTheirShapes) {
  EXPECT_EQ(RemoteSignal::closeDetail(0, "x"), "");
  EXPECT_EQ(RemoteSignal::closeDetail(4000, ""), ", closed 4000");
  EXPECT_EQ(RemoteSignal::closeDetail(4001, "full"), ", closed 4001 full");
  EXPECT_EQ(RemoteSignal::closeDetail(4001, "\xff"), ", closed 4001");
  EXPECT_FALSE(RemoteSignal::linkMessage(std::nullopt));
  EXPECT_EQ(*RemoteSignal::linkMessage(Json{{"type", "x"}, {"id", "a/b"}, {"mapping", {{"port", 5}}}}),
            R"({"id":"a/b","mapping":{"port":5},"type":"link"})");
  EXPECT_FALSE(RemoteSignal::linkMessage(Json{{"bad", "\xff"}}));
}

TEST_F(RemoteSignalTest, ConnectsToTheRoomAndSignsEachChallengeOverItsOwnNonce) {
  ASSERT_EQ(server.connections.size(), 1u);
  std::string publicKey = key.substr(0, crypto::p256PublicKeySize);
  EXPECT_EQ(current().endpoint.host, "signal.example");
  EXPECT_EQ(current().endpoint.target, "/v1/mac/" + crypto::sha256Hex(publicKey));
  EXPECT_EQ(signal->room().size(), 64u);
  EXPECT_TRUE(current().take().empty());  // nothing until the server speaks

  say(R"({"nonce":"first","type":"challenge"})");
  say(R"({"nonce":"second","type":"challenge"})");
  auto sent = current().take();
  ASSERT_EQ(sent.size(), 2u);
  const char* nonces[] = {"first", "second"};
  for (size_t i = 0; i < 2; ++i) {
    Json hello = parseJson(sent[i]);
    EXPECT_EQ(hello["type"], "hello");
    EXPECT_EQ(hello["v"], 1);
    EXPECT_EQ(*base64Decode(hello["key"].get<std::string>()), publicKey);
    EXPECT_TRUE(crypto::p256Verify(publicKey, std::string("kelodesk-relay-v1:") + nonces[i],
                           *base64Decode(hello["sig"].get<std::string>())));
    EXPECT_EQ(sent[i], JsonWriter::serialized(hello));  // compact, keys sorted
  }
  EXPECT_FALSE(signal->registered());
}

TEST_F(RemoteSignalTest, AnUnanswerableChallengeDropsTheConnection) {
  say(R"({"type":"challenge","nonce":5})");
  EXPECT_EQ(current().closedWith, 1001);
  auto lines = logged();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "remote: signal: disconnected from signal.example (a challenge it can't answer); again in 1 s");
  advance(1);
  EXPECT_EQ(server.connections.size(), 2u);
}

TEST_F(RemoteSignalTest, ReadyRegistersSendsTheStoredLinkAndIgnoresJunk) {
  int changes = 0;
  signal->onChange = [&] { ++changes; };
  signal->setLink(Json{{"id", "L"}, {"addresses", {"10.0.0.2"}}});
  for (const char* junk : {"[1]", "nope", R"({"type":7})", R"({"type":"other"})", "PONG"}) say(junk);
  EXPECT_TRUE(current().take().empty());
  say(R"({"type":"ready"})");
  EXPECT_TRUE(signal->registered());
  EXPECT_EQ(current().take(), std::vector<std::string>{R"({"addresses":["10.0.0.2"],"id":"L","type":"link"})"});
  EXPECT_EQ(logged().back(), "remote: signal: registered (signal.example)");

  signal->setLink(Json{{"addresses", {"10.0.0.2"}}, {"id", "L"}});  // equal: nothing
  signal->flush();
  EXPECT_TRUE(current().take().empty());
  signal->setLink(Json{{"id", "M"}});
  signal->flush();
  EXPECT_EQ(current().take(), std::vector<std::string>{R"({"id":"M","type":"link"})"});
  say(R"({"type":"ready"})");  // a repeat sends the link again without another change
  EXPECT_EQ(current().take().size(), 1u);
  EXPECT_EQ(changes, 1);
}

TEST_F(RemoteSignalTest, ClosesBeforeReadyBackOffDoublingToAMinuteWithOneLogLine) {
  double expected[] = {1, 2, 4, 8, 16, 32, 60, 60};
  for (double delay : expected) {
    fail(4000, "go away");
    size_t count = server.connections.size();
    advance(delay - 0.01);
    EXPECT_EQ(server.connections.size(), count) << delay;
    advance(0.01);
    EXPECT_EQ(server.connections.size(), count + 1) << delay;
  }
  auto lines = logged();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "remote: signal: disconnected from signal.example (the server went away, closed 4000 go away); "
                      "again in 1 s");
}

TEST_F(RemoteSignalTest, AServerThatClosesAfterReadyGetsALogLineAndOneSecondEachTime) {
  int changes = 0;
  signal->onChange = [&] { ++changes; };
  for (int i = 0; i < 3; ++i) {
    register_();
    fail();
    EXPECT_FALSE(signal->registered());
    advance(1);
  }
  EXPECT_EQ(server.connections.size(), 4u);
  EXPECT_EQ(changes, 6);
  size_t drops = 0;
  for (auto& line : logged()) drops += line.find("again in 1 s") != std::string::npos;
  EXPECT_EQ(drops, 3u);
}

TEST_F(RemoteSignalTest, PongsKeepTheConnectionAndOtherTextsDoNot) {
  register_();
  for (int i = 0; i < 10; ++i) {
    advance(30);
    EXPECT_EQ(current().take(), std::vector<std::string>{"ping"});
    say("pong");
  }
  EXPECT_EQ(server.connections.size(), 1u);
  for (int i = 0; i < 2; ++i) {
    advance(30);
    EXPECT_EQ(current().take(), std::vector<std::string>{"ping"});
    say("pong ");
  }
  EXPECT_TRUE(signal->registered());
  advance(30);  // 90 s since the last pong
  EXPECT_FALSE(signal->registered());
  EXPECT_EQ(current().closedWith, 1001);
  EXPECT_NE(logged().back().find("(no pong); again in 1 s"), std::string::npos);
}

TEST_F(RemoteSignalTest, OffersAreCheckedAndRepliedWithTheirId) {
  register_();
  std::string id(32, 'a');
  id[3] = 'F';
  say(R"({"type":"rtc","id":")" + std::string(31, 'a') + R"(","offer":{}})");
  say(R"({"type":"rtc","id":")" + std::string(33, 'a') + R"(","offer":{}})");
  say(R"({"type":"rtc","id":")" + std::string(31, 'a') + R"(g","offer":{}})");
  say(R"({"type":"rtc","id":")" + id + R"("})");
  EXPECT_EQ(waitForSent(1), std::vector<std::string>{R"({"id":")" + id +
                                                     R"(","message":"offer must be a JSON object","status":400,"type":"rtc-error"})"});
  say(R"({"type":"rtc","id":")" + id + R"(","offer":{"sdp":"x"}})");
  EXPECT_EQ(waitForSent(1), std::vector<std::string>{R"({"id":")" + id +
                                                     R"(","message":"kk Link's WebRTC is not running","status":404,"type":"rtc-error"})"});

  std::mutex seenLock;
  std::optional<std::string> seenFrom;
  LinkRtcSignaling::setAnswer([&](const std::string& offer, const std::optional<std::string>& from,
                                  LinkRtcSignaling::Done done) {
    {
      std::lock_guard guard(seenLock);
      seenFrom = from;
    }
    if (offer == R"({"sdp":"refuse"})") return done(std::nullopt, std::make_exception_ptr(LinkRtcSignaling::Failure(429, "busy")));
    if (offer == R"({"sdp":"junk"})") return done("not json", nullptr);
    if (offer == R"({"sdp":"throw"})") throw std::runtime_error("broke");
    done(R"({"sdp":"answer"})", nullptr);
  });
  struct Case {
    const char* sdp;
    std::string reply;
  } cases[] = {
      {"fine", R"({"answer":{"sdp":"answer"},"id":")" + id + R"(","type":"rtc-answer"})"},
      {"refuse", R"({"id":")" + id + R"(","message":"busy","status":429,"type":"rtc-error"})"},
      {"junk", R"({"id":")" + id + R"(","message":"answer is not JSON","status":500,"type":"rtc-error"})"},
      {"throw", R"({"id":")" + id + R"(","message":"broke","status":503,"type":"rtc-error"})"},
  };
  for (auto& c : cases) {
    say(R"({"type":"rtc","id":")" + id + R"(","from":"198.51.100.7","offer":{"sdp":")" + c.sdp + R"("}})");
    EXPECT_EQ(waitForSent(1), std::vector<std::string>{c.reply}) << c.sdp;
  }
  std::lock_guard guard(seenLock);
  EXPECT_EQ(seenFrom, "198.51.100.7");
}

TEST_F(RemoteSignalTest, ASlowAnswerTimesOutAndALateOneGoesNowhere) {
  register_();
  std::mutex heldLock;
  std::condition_variable arrived;
  std::vector<LinkRtcSignaling::Done> held;
  LinkRtcSignaling::setAnswer([&](const std::string&, const std::optional<std::string>&, LinkRtcSignaling::Done done) {
    std::lock_guard guard(heldLock);
    held.push_back(std::move(done));
    arrived.notify_all();
  });
  auto waitHeld = [&](size_t count) {
    std::unique_lock guard(heldLock);
    arrived.wait(guard, [&] { return held.size() >= count; });
  };
  std::string id(32, '0');
  say(R"({"type":"rtc","id":")" + id + R"(","offer":{}})");
  waitHeld(1);
  advance(15);
  EXPECT_EQ(current().take(), std::vector<std::string>{R"({"id":")" + id +
                                                      R"(","message":"no answer","status":504,"type":"rtc-error"})"});
  held[0]("{}", nullptr);
  signal->flush();
  EXPECT_TRUE(current().take().empty());

  // The connection drops while an offer is answered: its answer is not sent on the next one.
  say(R"({"type":"rtc","id":")" + id + R"(","offer":{}})");
  waitHeld(2);
  fail();
  advance(1);
  register_();
  held[1]("{}", nullptr);
  signal->flush();
  EXPECT_TRUE(current().take().empty());
}

TEST_F(RemoteSignalTest, StopClosesWithGoingAwayAndNeverReconnects) {
  register_();
  signal->stop();
  EXPECT_EQ(current().closedWith, 1001);
  EXPECT_FALSE(signal->registered());
  signal->start();
  advance(120);
  EXPECT_EQ(server.connections.size(), 1u);
}

}  // namespace
}  // namespace kelo
