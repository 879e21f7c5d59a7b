#include "server/remote/media/LinkAudioStream.h"

#include "server/host/http/HTTPError.h"
#include "support/FakeMediaSession.h"

#include <gtest/gtest.h>

#include <thread>

namespace kelo {
namespace {

struct LinkAudioStreamTest : ::testing::Test {
  FakeMediaSession session;
  std::shared_ptr<AudioCapture::Client> client = std::make_shared<AudioCapture::Client>();
  bool enabled = true;
  int subscriptions = 0;
  int unsubscriptions = 0;
  std::vector<Json> sent;
  int removed = 0;
  LinkAudioStream stream;

  LinkAudioStreamTest() { stream.stream = 1; }

  LinkAudioSource source() {
    LinkAudioSource s;
    s.enabled = [this] { return enabled; };
    s.subscribe = [this] {
      ++subscriptions;
      return client;
    };
    s.unsubscribe = [this](const std::shared_ptr<AudioCapture::Client>& c) {
      EXPECT_EQ(c, client);
      ++unsubscriptions;
    };
    return s;
  }
  void run(const LinkAudioSource& s) {
    stream.run(session, s, [this](const Json& m) { sent.push_back(m); }, [this] { ++removed; });
  }
  static AudioPacket packet(int64_t timeMs, std::string data) { return {0, timeMs, std::move(data), false}; }
};

TEST_F(LinkAudioStreamTest, ForwardsPacketsWithTheirTimeUntilTheCaptureStops) {
  client->videoOffset.tapToSpeakerMs = 18;
  client->videoOffset.captureLatencyMs = 14;
  client->cookie = "";
  client->queue->push(packet(1'700'000'000'000, "one"));
  client->queue->push(packet(-20, "two"));
  client->queue->close();
  run(source());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], Json({{"t", "audio.opened"}, {"id", 1}, {"codec", "opus"}, {"rate", 48000}, {"channels", 2},
                           {"frames", 960}, {"videoOffsetMs", 32}}));
  EXPECT_EQ(sent[1], Json({{"t", "audio.closed"}, {"id", 1}, {"reason", "the capture stopped"}}));
  ASSERT_EQ(session.audio.size(), 2u);
  EXPECT_EQ(session.audio[0].timeUs, 1'700'000'000'000'000u);
  EXPECT_EQ(session.audio[0].opus, "one");
  EXPECT_EQ(session.audio[1].timeUs, 0u);
  EXPECT_EQ(session.callsMade(), (std::vector<std::string>{"openAudio 1", "closeAudio 1"}));
  EXPECT_EQ(unsubscriptions, 1);
  EXPECT_EQ(removed, 1);
}

TEST_F(LinkAudioStreamTest, TheCookieTravelsAsBase64) {
  client->cookie = std::string("Opus\0x", 6);
  EXPECT_EQ(LinkAudioStream::openedMessage(2, *client)["cookie"], "T3B1cwB4");
}

TEST_F(LinkAudioStreamTest, EndsForTheFlagOrTheSession) {
  struct Case {
    bool flag, closed;
    const char* reason;
  };
  for (auto c : {Case{true, false, "closed by the phone"}, Case{false, true, "the session ended"}}) {
    sent.clear();
    stream.flag = std::make_shared<LockedFlag>();
    session.closed = c.closed;
    if (c.flag) stream.flag->set();
    run(source());
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1]["reason"], std::string(c.reason));
  }
}

TEST_F(LinkAudioStreamTest, ThePhonesCloseEndsAStreamInSilence) {
  std::thread closer([this] { stream.flag->set(); });
  run(source());
  closer.join();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["reason"], "closed by the phone");
}

TEST_F(LinkAudioStreamTest, ASubscriptionThatFailsIsAnErrorWithoutClose) {
  struct Case {
    bool enabled;
    std::function<std::shared_ptr<AudioCapture::Client>()> subscribe;
    Json error;
  };
  const Case cases[] = {
      {false, nullptr, {{"t", "audio.error"}, {"id", 1}, {"status", 503}, {"message", "audio off"}}},
      {true, [] () -> std::shared_ptr<AudioCapture::Client> { throw HTTPError(503, "audio tap failed"); },
       {{"t", "audio.error"}, {"id", 1}, {"status", 503}, {"message", "audio tap failed"}}},
      {true, [] () -> std::shared_ptr<AudioCapture::Client> { throw std::runtime_error("boom"); },
       {{"t", "audio.error"}, {"id", 1}, {"status", 500}, {"message", "boom"}}},
  };
  for (const auto& c : cases) {
    sent.clear();
    removed = 0;
    enabled = c.enabled;
    auto s = source();
    if (c.subscribe) s.subscribe = c.subscribe;
    run(s);
    EXPECT_EQ(sent, std::vector<Json>{c.error});
    EXPECT_EQ(removed, 1);
  }
  EXPECT_TRUE(session.callsMade().empty());
  EXPECT_EQ(unsubscriptions, 0);
}

}  // namespace
}  // namespace kelo
