// A tap that dates its blocks (as the PulseAudio tap does): the time of the sound after
// silence, with the clock and the dates made up.
#include "server/audio/AudioRig.h"

#include <cmath>
#include <numbers>

namespace kelo {
namespace {

// A tap whose blocks the test hands over itself.
class HandTap final : public platform::AudioTap {
 public:
  platform::AudioTapFormat format() override { return {48000, 2, true, 32, false}; }
  void start(platform::AudioIOCallback callback) override { callback_ = std::move(callback); }
  void stop() override { callback_ = nullptr; }
  void deliver(const std::vector<float>& samples, std::optional<uint64_t> date) {
    platform::AudioBuffer buffer{samples.data(), static_cast<uint32_t>(samples.size() * 4), 2};
    callback_(std::span<const platform::AudioBuffer>(&buffer, 1), date);
  }

 private:
  platform::AudioIOCallback callback_;
};

class HandAudio final : public platform::AudioSystem {
 public:
  HandTap* tap = nullptr;
  std::unique_ptr<platform::AudioTap> openTap(const platform::AudioTapTarget&) override {
    auto made = std::make_unique<HandTap>();
    tap = made.get();
    return made;
  }
  std::optional<platform::AudioOutputLatency> outputLatency() override { return std::nullopt; }
  std::vector<platform::AudioClientProcess> clientProcesses() override { return {}; }
  std::unique_ptr<platform::AudioPlayer> play(const std::string&) override { throw std::runtime_error("no player"); }
  std::string playerName() const override { return "none"; }
  platform::Subscription watchRestarts(std::function<void()>) override { return {}; }
  std::optional<uid_t> effectiveUid(pid_t) override { return std::nullopt; }
};

using AudioCaptureDating = testing::AudioRig;

TEST_F(AudioCaptureDating, SoundAfterSilenceKeepsThePacketsEvenAndLandsAtItsOwnTime) {
  struct Case {
    const char* name;
    std::optional<double> latencyMs;  // how long before it came a block's first frame sounded; none: undated
    int reanchors;
  };
  const Case cases[] = {
      {"blocks that come as they end: a gap after the silence, filled", 10, 0},
      {"blocks that come 30 ms after they began", 30, 0},
      {"blocks that come 40 ms after they began: the unread silence is cut", 40, 0},
      {"blocks that come 150 ms after they began (a stalled tap): the start that silence stood for goes", 150, 0},
      {"undated blocks are put at their arrival, late by their latency and more", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandAudio hand;
    AudioContext ctx = context();
    ctx.system = [&hand]() -> platform::AudioSystem& { return hand; };
    auto capture = AudioCapture::create(ctx);
    auto client = capture->add(VideoCaptureLatency());
    run(*capture, 0.3);  // nothing plays: silence stands in
    auto items = client->queue->popAll(clock, clock.now());

    std::vector<float> tone(960);
    for (size_t k = 0; k < 480; ++k) {
      tone[2 * k] = tone[2 * k + 1] = 0.25f * static_cast<float>(std::cos(2 * std::numbers::pi * 1000 * k / 48000.0));
    }
    std::optional<double> soundWallMs;
    for (int block = 0; block < 40; ++block) {
      clock.advance(0.01);
      uint64_t hostNow = ctx.hostNow();
      std::optional<uint64_t> date;
      if (c.latencyMs) date = hostNow - static_cast<uint64_t>(*c.latencyMs * 1e6);
      if (!soundWallMs) soundWallMs = clock.wallMillisPrecise() - c.latencyMs.value_or(0);
      hand.tap->deliver(tone, date);
      capture->pass();
      for (auto& item : client->queue->popAll(clock, clock.now())) items.push_back(std::move(item));
    }
    ASSERT_GE(items.size(), 25u);
    int uneven = 0;
    for (size_t i = 1; i < items.size(); ++i) uneven += items[i].packet.timeMs - items[i - 1].packet.timeMs != 20;
    EXPECT_EQ(uneven, c.reanchors);
    EXPECT_EQ(capture->statsJSON()["reanchors"], c.reanchors);
    if (c.latencyMs && *c.latencyMs < 100) {
      // The stream's frame 0 sounds 6.5 ms (the encoder's priming) after packet 0's time;
      // the sound begins after all the silence.
      ASSERT_EQ(items.front().packet.index, 0);
      double originMs = static_cast<double>(items.front().packet.timeMs) + 312 / 48.0;
      double silence = capture->statsJSON()["silenceFrames"].get<double>();
      EXPECT_NEAR(originMs + silence / 48, *soundWallMs, 1.0);
    }
    capture->stop();
  }
}

}  // namespace
}  // namespace kelo
