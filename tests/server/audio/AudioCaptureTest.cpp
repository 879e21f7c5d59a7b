#include "server/audio/AudioRig.h"
#include "server/host/http/HTTPError.h"

namespace kelo {
namespace {

using testing::AudioRig;

TEST(AudioCaptureRules, PacketTimesFollowTheOriginLessThePriming) {
  struct Case {
    int64_t index;
    int64_t timeMs;
  };
  for (auto c : {Case{0, 999'994}, Case{1, 1'000'014}, Case{2, 1'000'034}}) {
    EXPECT_EQ(AudioCapture::packetTimeMs(1'000'000.0, c.index, 312), c.timeMs) << c.index;
  }
  EXPECT_FALSE(AudioCapture::movesOrigin(1000, 1020));
  EXPECT_FALSE(AudioCapture::movesOrigin(1000, 980));
  EXPECT_TRUE(AudioCapture::movesOrigin(1000, 1020.5));
  EXPECT_EQ(AudioCapture::describe({48000, 2, true, 32, true}), "48000 Hz 2 ch float32");
  EXPECT_EQ(AudioCapture::dBFS(0), -160);
  EXPECT_EQ(AudioCapture::dBFS(1e-20f), -160);
}

using AudioCaptureTest = AudioRig;

TEST_F(AudioCaptureTest, AnUnsupportedFormatFailsAndLeavesNoTap) {
  scene([](auto& s) { s.format = {48000, 2, false, 16, false}; });
  try {
    AudioCapture::create(context());
    FAIL() << "created";
  } catch (const HTTPError& error) {
    EXPECT_EQ(error.status, 503);
    EXPECT_EQ(error.message, "unsupported tap format 48000 Hz 2 ch int16 interleaved");
  }
  EXPECT_EQ(audio.openTaps(), 0);
}

TEST_F(AudioCaptureTest, DeliversTimedPacketsToEveryClient) {
  auto capture = AudioCapture::create(context());
  auto first = capture->add(VideoCaptureLatency());
  auto second = capture->add(VideoCaptureLatency());
  Json stats = capture->statsJSON();
  EXPECT_EQ(stats.size(), 21u);
  EXPECT_TRUE(stats["firstIOSeconds"].is_null());
  EXPECT_TRUE(stats["firstSoundSeconds"].is_null());
  EXPECT_EQ(stats["queued"], Json::array({0, 0}));
  EXPECT_EQ(stats["tapFormat"], "48000 Hz 2 ch float32 interleaved");
  EXPECT_EQ(stats["primingFrames"], 312);

  run(*capture, 0.2);
  auto items = first->queue->popAll(clock, clock.now());
  ASSERT_GE(items.size(), 9u);
  EXPECT_EQ(second->queue->pending(), static_cast<int>(items.size()));
  for (size_t i = 1; i < items.size(); ++i) {
    EXPECT_EQ(items[i].packet.timeMs - items[i - 1].packet.timeMs, 20);
    EXPECT_EQ(items[i].seq, items[i - 1].seq + 1);
    EXPECT_FALSE(items[i].packet.silent);
  }
  EXPECT_EQ(items[0].packet.timeMs, 1'799'999'999'994);  // the first block comes at the start; its packet sounds 6.5 ms before it
  stats = capture->statsJSON();
  EXPECT_NEAR(stats["peakDBFS"].get<double>(), -20, 0.01);
  EXPECT_EQ(stats["silentPackets"], 0);
  EXPECT_EQ(stats["zeroSeconds"], 0.0);
  EXPECT_EQ(count("audio: first IO after 0.01 s (1 buffer(s) × 2 ch)"), 1);
  EXPECT_EQ(count("audio: first sound 0.01 s after start"), 1);
}

TEST_F(AudioCaptureTest, NothingPlayingGivesSilencePacketsAndOneLine) {
  scene([](auto& s) { s.silence = true; });
  auto capture = AudioCapture::create(context());
  auto client = capture->add(VideoCaptureLatency());
  run(*capture, 6);
  Json stats = capture->statsJSON();
  EXPECT_NEAR(stats["packets"].get<double>(), 300, 3);
  EXPECT_EQ(stats["silentPackets"], stats["packets"]);
  EXPECT_EQ(stats["ioCallbacks"], 0);
  EXPECT_EQ(stats["peakDBFS"], -160);
  EXPECT_NEAR(stats["zeroSeconds"].get<double>(), 6, 0.01);
  EXPECT_EQ(count("audio: no samples from the tap 5 s after start; sending silence meanwhile"),
            1);
  scene([](auto& s) { s.silence = false; });
  run(*capture, 0.1);
  EXPECT_EQ(count("audio: first IO after 6."), 1);
  EXPECT_EQ(count("audio: no samples"), 1);
}

TEST_F(AudioCaptureTest, WindowLinesOnlyWithClientsAndStopOnce) {
  auto capture = AudioCapture::create(context());
  run(*capture, 10);
  EXPECT_EQ(count(" packets in "), 0);
  auto client = capture->add(VideoCaptureLatency());
  run(*capture, 10);
  // The counters started over at the silent window: 10 s, not 20.
  EXPECT_EQ(count("audio: 1 client, 500 packets in 10 s ("), 1) << ::testing::PrintToString(logged());
  capture->stop();
  EXPECT_TRUE(client->queue->closed());
  EXPECT_EQ(audio.openTaps(), 0);
  capture->stop();
  EXPECT_EQ(count("audio: capture stopped after 20 s"), 1);
  EXPECT_FALSE(capture->pass());
}

}  // namespace
}  // namespace kelo

namespace kelo {
namespace {

TEST_F(AudioCaptureTest, AStalledReaderLosesOnlyItsOwnPackets) {
  auto capture = AudioCapture::create(context());
  auto reading = capture->add(VideoCaptureLatency());
  auto stalled = capture->add(VideoCaptureLatency());
  size_t got = 0;
  for (int i = 0; i < 100; ++i) {
    clock.advance(0.01);
    capture->pass();
    got += reading->queue->popAll(clock, clock.now()).size();
  }
  EXPECT_EQ(reading->queue->dropped(), 0);
  EXPECT_EQ(static_cast<int64_t>(got), capture->statsJSON()["packets"].get<int64_t>());
  EXPECT_EQ(stalled->queue->pending(), 25);
  EXPECT_EQ(stalled->queue->dropped(), static_cast<int>(got) - 25);
  EXPECT_EQ(capture->statsJSON()["drops"], got - 25);
  EXPECT_EQ(capture->statsJSON()["queued"], Json::array({0, 25}));
}

}  // namespace
}  // namespace kelo

namespace kelo {
namespace {

// The rig's manual clock, but the encode thread is held up once just before it reads the wall
// clock: the tap goes on delivering meanwhile.
class StallingClock final : public Clock {
 public:
  explicit StallingClock(ManualClock& inner) : inner_(inner) {}
  void stallNextWallReading(double seconds) { stall_ = seconds; }
  double now() const override { return inner_.now(); }
  int64_t wallMillis() const override {
    if (stall_ > 0) inner_.advance(std::exchange(stall_, 0.0));
    return inner_.wallMillis();
  }
  TimerId schedule(double deadline, std::function<void()> fire) override { return inner_.schedule(deadline, std::move(fire)); }
  bool cancel(TimerId id) override { return inner_.cancel(id); }
  bool isManual() const override { return true; }

 protected:
  void waitSlice(std::unique_lock<std::mutex>&, std::condition_variable&, double) override {}

 private:
  ManualClock& inner_;
  mutable double stall_ = 0;
};

TEST_F(AudioCaptureTest, AStallBetweenTheClockReadingsLeavesTheOriginAlone) {
  StallingClock stalling(clock);
  AudioContext c = context();
  c.clock = &stalling;
  auto capture = AudioCapture::create(c);
  auto client = capture->add(VideoCaptureLatency());
  run(*capture, 0.2);
  for (double stall : {0.05, 0.3}) {
    stalling.stallNextWallReading(stall);
    run(*capture, 0.2);
  }
  auto items = client->queue->popAll(clock, clock.now());
  ASSERT_GE(items.size(), 25u);
  for (size_t i = 1; i < items.size(); ++i) {
    EXPECT_EQ(items[i].packet.timeMs - items[i - 1].packet.timeMs, 20) << i;
  }
  EXPECT_EQ(capture->statsJSON()["reanchors"], 0);
}

}  // namespace
}  // namespace kelo
