#include "server/audio/AudioRig.h"
#include "server/audio/capture/AudioRegistry.h"
#include "server/host/http/HTTPError.h"

#include <future>

namespace kelo {
namespace {

class AudioRegistryTest : public testing::AudioRig {
 protected:
  void passes(double seconds) {
    for (int i = 0; i < static_cast<int>(seconds * 100 + 0.5); ++i) {
      clock.advance(0.01);
      if (auto capture = registry->current()) capture->pass();
    }
  }
  std::unique_ptr<AudioRegistry> registry = std::make_unique<AudioRegistry>(context(), false);
};

TEST_F(AudioRegistryTest, SharesOneCaptureAndStopsItThreeSecondsAfterTheLastClient) {
  auto a = registry->subscribe();
  auto b = registry->subscribe();
  EXPECT_EQ(count("audio: client connected (2 now)"), 1);
  EXPECT_EQ(registry->statsJSON()["starts"], 1);
  registry->unsubscribe(a);
  registry->unsubscribe(b);
  EXPECT_EQ(count("audio: client left (0 now; it lost 0 packets)"), 1);
  clock.advance(2);
  auto c = registry->subscribe();  // back within 3 s: the same capture
  EXPECT_EQ(registry->statsJSON()["starts"], 1);
  registry->unsubscribe(c);
  clock.advance(2.9);
  registry->settle();
  EXPECT_TRUE(registry->statsJSON()["running"].get<bool>());
  clock.advance(0.1);
  registry->settle();
  Json stats = registry->statsJSON();
  EXPECT_FALSE(stats["running"].get<bool>());
  EXPECT_FALSE(stats.contains("capture"));
  ASSERT_TRUE(stats.contains("last"));
  EXPECT_EQ(stats["last"]["clients"], 0);
  EXPECT_EQ(stats["serviceRestarts"], 0);
  EXPECT_EQ(stats["videoOffset"]["totalMs"], 32);
  EXPECT_EQ(audio.openTaps(), 0);
}

TEST_F(AudioRegistryTest, ATearDownHoldsNewStartsForASecond) {
  registry->tearDown("nothing");  // no capture: nothing, no line
  EXPECT_EQ(count("torn down"), 0);
  clock.advance(1);  // it still holds starts off
  auto a = registry->subscribe();
  registry->tearDown("a test");
  EXPECT_TRUE(a->queue->closed());
  EXPECT_EQ(count("audio: capture torn down after a test (1 client will reopen)"), 1);
  EXPECT_TRUE(registry->statsJSON().contains("last"));
  auto b = std::async(std::launch::async, [&] { return registry->subscribe(); });
  EXPECT_EQ(b.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock.advance(1);
  auto client = b.get();
  EXPECT_EQ(registry->statsJSON()["starts"], 2);
  registry->unsubscribe(a);
  registry->unsubscribe(client);
}

TEST_F(AudioRegistryTest, FailuresAreCountedAndClearedByTheNextStart) {
  scene([](auto& s) { s.format.isFloat = false; s.format.bitsPerChannel = 16; });
  EXPECT_THROW(registry->subscribe(), HTTPError);
  Json stats = registry->statsJSON();
  EXPECT_FALSE(stats["running"].get<bool>());
  EXPECT_EQ(stats["failures"], 1);
  EXPECT_EQ(stats["lastError"], "unsupported tap format 48000 Hz 2 ch int16 interleaved");
  EXPECT_EQ(count("audio: cannot start: unsupported tap format"), 1);
  scene([](auto& s) { s.format = {48000, 2, true, 32, false}; });
  auto client = registry->subscribe();
  EXPECT_TRUE(registry->statsJSON()["lastError"].is_null());
  registry->unsubscribe(client);
}

// A client of a torn-down capture that leaves while a new capture runs: its drops are added
// to the new capture's count, as the line says.
TEST_F(AudioRegistryTest, DropsOfAClientOfATornDownCaptureGoToTheNewCapture) {
  auto slow = registry->subscribe();
  passes(0.7);  // about 35 packets into a queue of 25
  int dropped = slow->queue->dropped();
  EXPECT_GE(dropped, 8);
  registry->tearDown("a test");
  clock.advance(1);
  auto fresh = registry->subscribe();
  registry->unsubscribe(slow);
  EXPECT_EQ(count("audio: client left (1 now; it lost " + std::to_string(dropped) + " packets)"), 1);
  EXPECT_EQ(registry->statsJSON()["capture"]["drops"], dropped);
  registry->unsubscribe(fresh);
}

TEST_F(AudioRegistryTest, ARestartWithoutAHookRebuildsTheCapture) {
  scene([](auto& s) { s.restartAfter = 5; });
  ScreenHost::setOnAudioServiceRestart(nullptr);
  auto client = registry->subscribe();
  clock.advance(5);
  EXPECT_TRUE(client->queue->closed());
  EXPECT_EQ(count("audio: the sound server restarted; rebuilding the capture"), 1);
  EXPECT_EQ(count("audio: capture torn down after a sound server restart (1 client will reopen)"), 1);
  EXPECT_EQ(registry->statsJSON()["serviceRestarts"], 1);
  registry->unsubscribe(client);
}

}  // namespace
}  // namespace kelo
