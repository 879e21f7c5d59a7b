// The PulseAudio backend against a sound server of the test's own.
#include "platform/pulse/PulseAudio.h"
#include "support/PulseDaemon.h"

#include "base/Log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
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

uint64_t monotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(now.tv_nsec);
}

// What a tap heard so far; waits are bounded and end as soon as the condition holds.
struct Heard {
  struct Block {
    uint64_t date = 0;
    uint64_t arrival = 0;
    int64_t frames = 0;
    float peak = 0;
  };
  std::mutex lock;
  std::condition_variable changed;
  int64_t frames = 0;
  float peak = 0;
  std::vector<Block> blocks;

  AudioIOCallback callback() {
    return [this](std::span<const AudioBuffer> buffers, std::optional<uint64_t> date) {
      uint64_t now = monotonicNow();
      std::lock_guard guard(lock);
      const auto* samples = static_cast<const float*>(buffers[0].data);
      Block block{date.value_or(0), now, buffers[0].bytes / 8, 0};
      for (uint32_t i = 0; i < buffers[0].bytes / 4; ++i) block.peak = std::max(block.peak, std::fabs(samples[i]));
      peak = std::max(peak, block.peak);
      frames += block.frames;
      blocks.push_back(block);
      changed.notify_all();
    };
  }
  bool waitForSound() {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, 10s, [&] { return peak > 0.05f; });
  }
  // The date of the first block from `from` on that sounds; none within 10 s.
  std::optional<uint64_t> soundFrom(size_t from) {
    std::unique_lock guard(lock);
    std::optional<uint64_t> out;
    changed.wait_for(guard, 10s, [&] {
      for (size_t i = from; i < blocks.size() && !out; ++i) {
        if (blocks[i].peak > 0.05f) out = blocks[i].date;
      }
      return out.has_value();
    });
    return out;
  }
  size_t count() {
    std::lock_guard guard(lock);
    return blocks.size();
  }
  // Waits until `n` more blocks have come and answers whether any of them sounded.
  bool soundIn(size_t n) {
    std::unique_lock guard(lock);
    size_t from = blocks.size();
    changed.wait_for(guard, 10s, [&] { return blocks.size() >= from + n; });
    return std::any_of(blocks.begin() + static_cast<std::ptrdiff_t>(from), blocks.end(),
                       [](const Block& b) { return b.peak > 0.05f; });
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

// The everyday case of headphones plugged in: another output becomes the default and the
// player is moved there. The tap goes along, says so once, and hears the player again.
TEST(PulseAudio, TheTapFollowsTheDefaultOutputAndDatesItsBlocksByTheirPlace) {
  testing::PulseDaemon daemon;
  if (!daemon.failure().empty()) GTEST_SKIP() << daemon.failure();
  daemon.applyHere();
  ASSERT_EQ(daemon.run({"pactl", "load-module", "module-null-sink", "sink_name=kelo_other",
                        "sink_properties=device.description=Headphones"}),
            0);
  // A desktop's default input is a microphone, not a monitor: the server then leaves the
  // tap where it is when the default output changes, and the tap moves itself. (With a
  // monitor for the default input the server moves it.)
  ASSERT_EQ(daemon.run({"pactl", "load-module", "module-null-source", "source_name=kelo_mic"}), 0);
  ASSERT_EQ(daemon.run({"pactl", "set-default-source", "kelo_mic"}), 0);
  std::mutex linesLock;
  std::vector<std::string> lines;
  Log::setSink([&](std::string_view line) {
    std::lock_guard guard(linesLock);
    lines.emplace_back(line);
  });
  auto moves = [&] {
    std::lock_guard guard(linesLock);
    return std::count(lines.begin(), lines.end(),
                      "audio: the tap follows the default output to \"Headphones\" (kelo_other.monitor)");
  };
  PulseAudio audio;
  auto tap = audio.openTap({});
  Heard heard;
  tap->start(heard.callback());
  std::string tone = daemon.folder() + "/tone.wav";
  writeTone(tone, 30);
  auto player = audio.play(tone);
  ASSERT_TRUE(heard.waitForSound());
  auto playing = [&] {
    for (const auto& p : audio.clientProcesses()) {
      if (p.pid == player->pid()) return std::optional<AudioClientProcess>(p);
    }
    return std::optional<AudioClientProcess>();
  };
  ASSERT_TRUE(eventually([&] { return playing() && playing()->runningOutput; }));

  ASSERT_EQ(daemon.run({"pactl", "set-default-sink", "kelo_other"}), 0);
  ASSERT_TRUE(eventually([&] { return moves() == 1; }));
  // The server takes the player along to the new default; sent back to the old output, it
  // is not heard, and to the deaf check it does not play where the tap listens.
  auto moveTo = [&](const char* sink) {
    return daemon.run({"pactl", "move-sink-input", std::to_string(playing()->object), sink});
  };
  ASSERT_EQ(moveTo("kelo_test"), 0);
  heard.soundIn(5);
  EXPECT_FALSE(heard.soundIn(10));
  EXPECT_FALSE(playing()->runningOutput);

  size_t from = heard.count();
  uint64_t issued = monotonicNow();
  ASSERT_EQ(moveTo("kelo_other"), 0);
  auto back = heard.soundFrom(from);
  ASSERT_TRUE(back) << "the player was not heard on the new default";
  // Timed by the sound's own dates: how late the test reads it does not count.
  EXPECT_LT(static_cast<double>(*back) - static_cast<double>(issued), 1e9) << "the tone came back more than 1 s later";
  EXPECT_TRUE(playing()->runningOutput);
  EXPECT_EQ(moves(), 1);
  tap->stop();
  Log::setSink(nullptr);

  // Blocks are dated when they sounded: none after it came, most soon before (a 10 ms block
  // comes as it ends, unless this process was slow to read it).
  std::lock_guard guard(heard.lock);
  ASSERT_GT(heard.blocks.size(), 10u);
  std::vector<double> lateMs;
  for (const auto& block : heard.blocks) {
    EXPECT_LE(block.date, block.arrival);
    lateMs.push_back((static_cast<double>(block.arrival) - static_cast<double>(block.date)) / 1e6 -
                     static_cast<double>(block.frames) / 48.0);
  }
  std::nth_element(lateMs.begin(), lateMs.begin() + static_cast<std::ptrdiff_t>(lateMs.size() / 2), lateMs.end());
  EXPECT_GT(lateMs[lateMs.size() / 2], -1);
  EXPECT_LT(lateMs[lateMs.size() / 2], 20);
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
