// The PulseAudio backend against a sound server of the test's own.
#include "platform/pulse/PulseAudio.h"
#include "support/PulseDaemon.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <numbers>
#include <thread>

namespace kelo::platform {
namespace {

using namespace std::chrono_literals;

// `seconds` of a 1 kHz sine at 0.1 as 48 kHz stereo float WAV.
void writeTone(const std::string& path, double seconds) {
  auto frames = static_cast<uint32_t>(48000 * seconds);
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out << "RIFF";
  u32(36 + frames * 8);
  out << "WAVEfmt ";
  u32(16);
  u16(3);  // IEEE float
  u16(2);
  u32(48000);
  u32(48000 * 8);
  u16(8);
  u16(32);
  out << "data";
  u32(frames * 8);
  for (uint32_t k = 0; k < frames; ++k) {
    float v = 0.1f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000 * k / 48000.0));
    out.write(reinterpret_cast<const char*>(&v), 4);
    out.write(reinterpret_cast<const char*>(&v), 4);
  }
}

// What a tap heard so far; waits are bounded and end as soon as the condition holds.
struct Heard {
  std::mutex lock;
  std::condition_variable changed;
  int64_t frames = 0;
  float peak = 0;

  AudioIOCallback callback() {
    return [this](std::span<const AudioBuffer> buffers, std::optional<uint64_t>) {
      std::lock_guard guard(lock);
      const auto* samples = static_cast<const float*>(buffers[0].data);
      for (uint32_t i = 0; i < buffers[0].bytes / 4; ++i) peak = std::max(peak, std::fabs(samples[i]));
      frames += buffers[0].bytes / 8;
      changed.notify_all();
    };
  }
  bool waitForSound() {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, 10s, [&] { return peak > 0.05f; });
  }
};

template <class Pred>
bool eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(PulseAudio, WithoutAServerTheTapCannotBeMade) {
  ::setenv("PULSE_SERVER", "unix:/nonexistent/kelo/native", 1);
  PulseAudio audio;
  try {
    audio.openTap({});
    FAIL() << "a tap without a server";
  } catch (const AudioTapError& error) {
    EXPECT_EQ(error.step, AudioTapError::Step::createTap);
    EXPECT_EQ(error.detail, "Connection refused");
  }
  EXPECT_FALSE(audio.outputLatency());
  EXPECT_TRUE(audio.clientProcesses().empty());
}

TEST(PulseAudio, TapsHearPlayersAndAProbeHearsOne) {
  testing::PulseDaemon daemon;
  if (!daemon.failure().empty()) GTEST_SKIP() << daemon.failure();
  daemon.applyHere();
  PulseAudio audio;
  auto latency = audio.outputLatency();
  ASSERT_TRUE(latency);
  EXPECT_EQ(latency->device, "Null Output");
  EXPECT_EQ(latency->sampleRate, 48000);

  auto tap = audio.openTap({});
  auto format = tap->format();
  EXPECT_EQ(format.sampleRate, 48000);
  EXPECT_EQ(format.channels, 2u);
  EXPECT_TRUE(format.isFloat);
  Heard heard;
  tap->start(heard.callback());

  std::string tone = daemon.folder() + "/tone.wav";
  writeTone(tone, 6);
  auto player = audio.play(tone);
  EXPECT_TRUE(heard.waitForSound());
  EXPECT_NEAR(heard.peak, 0.1f, 0.01f);

  std::optional<AudioClientProcess> found;
  ASSERT_TRUE(eventually([&] {
    for (const auto& p : audio.clientProcesses()) {
      if (p.pid == player->pid() && p.runningOutput) found = p;
    }
    return found.has_value();
  }));
  EXPECT_EQ(audio.effectiveUid(player->pid()), ::getuid());

  AudioTapTarget only;
  only.onlyObject = found->object;
  auto probe = audio.openTap(only);
  Heard probed;
  probe->start(probed.callback());
  EXPECT_TRUE(probed.waitForSound());
  probe->stop();
  tap->stop();
  player->terminate();
  EXPECT_FALSE(player->running());
}

TEST(PulseAudio, ALostServerIsARestart) {
  testing::PulseDaemon daemon;
  if (!daemon.failure().empty()) GTEST_SKIP() << daemon.failure();
  daemon.applyHere();
  PulseAudio audio;
  std::atomic<int> restarts = 0;
  auto watch = audio.watchRestarts([&] { ++restarts; });
  ASSERT_TRUE(eventually([&] { return audio.watching(); }));
  daemon.kill();
  EXPECT_TRUE(eventually([&] { return restarts.load() == 1; }));
}

}  // namespace
}  // namespace kelo::platform
