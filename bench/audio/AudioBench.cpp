// The audio path's costs beside an independent peer in the same run:
// - encode-thread CPU per second of audio (ring read, peak, Opus encoder) beside bare libopus
//   encoding the same blocks;
// - packet intervals at a subscriber of a capture on the virtual sound (real clock);
// - on a PulseAudio server of its own: a played click to its first non-silent packet at a
//   subscriber, beside `parec --latency-msec=10` hearing the same click; and a switch of the
//   default output to the first packet with the new output's sound, beside parec started
//   fresh on that output's monitor.

#include "platform/virtual/VirtualAudio.h"
#include "server/audio/capture/AudioRegistry.h"
#include "server/audio/capture/AudioRing.h"
#include "server/audio/capture/OpusPacketEncoder.h"
#include "server/host/state/ScreenHost.h"
#ifdef KELO_BENCH_PULSE
#include "platform/pulse/PulseAudio.h"
#include "support/PulseDaemon.h"
#endif

#include <opus/opus.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <numbers>
#include <optional>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace kelo;
using Steady = std::chrono::steady_clock;

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Program-like sound: two tones and a little noise, interleaved stereo at 48 kHz.
std::vector<float> music(size_t frames) {
  std::vector<float> out(frames * 2);
  uint32_t seed = 1;
  for (size_t k = 0; k < frames; ++k) {
    double t = static_cast<double>(k) / 48000;
    seed = seed * 1664525 + 1013904223;
    float noise = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.02f;
    out[2 * k] = static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 440 * t)) + noise;
    out[2 * k + 1] = static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 660 * t)) - noise;
  }
  return out;
}

void encodeCost() {
  constexpr int seconds = 20;
  constexpr size_t frames = 48000 * seconds;
  auto samples = music(frames);

  // Ours: what the encode thread does per block.
  AudioRing ring(48000, 48000);
  auto encoder = OpusPacketEncoder::make(48000, 96000);
  std::vector<float> left(960), right(960);
  size_t packets = 0;
  double ours = 0;
  for (size_t at = 0; at < frames; at += 480) {
    platform::AudioBuffer buffer{samples.data() + 2 * at, 480 * 8, 2};
    ring.write(std::span<const platform::AudioBuffer>(&buffer, 1), at);
    double start = threadCpuSeconds();
    while (ring.read(left.data(), right.data(), 960)) {
      float peak = 0;
      for (int k = 0; k < 960; ++k) peak = std::max({peak, std::fabs(left[k]), std::fabs(right[k])});
      packets += encoder->encode(left.data(), right.data(), 960).size();
    }
    ours += threadCpuSeconds() - start;
  }

  // Bare libopus on the same blocks.
  int error = 0;
  OpusEncoder* bare = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
  opus_encoder_ctl(bare, OPUS_SET_BITRATE(96000));
  unsigned char out[1500];
  double start = threadCpuSeconds();
  size_t bareBytes = 0;
  for (size_t at = 0; at + 960 <= frames; at += 960) {
    bareBytes += static_cast<size_t>(std::max(0, opus_encode_float(bare, samples.data() + 2 * at, 960, out, 1500)));
  }
  double theirs = threadCpuSeconds() - start;
  opus_encoder_destroy(bare);
  std::printf("encode CPU per audio second: kelo %.2f ms, bare libopus %.2f ms, ratio %.2f (%zu packets; bare %zu bytes)\n",
              ours * 1000 / seconds, theirs * 1000 / seconds, ours / theirs, packets, bareBytes);
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

// Packet arrival gaps at a subscriber that reads as the HTTP route does.
std::vector<double> intervals(AudioRegistry& registry, double seconds) {
  auto client = registry.subscribe();
  std::vector<double> gaps;
  auto last = Steady::now();
  bool first = true;
  auto end = Steady::now() + std::chrono::duration<double>(seconds);
  Clock& clock = registry.clock();
  while (Steady::now() < end) {
    for (auto& item : client->queue->popAll(clock, clock.now() + 0.5)) {
      (void)item;
      auto now = Steady::now();
      if (!first) gaps.push_back(std::chrono::duration<double, std::milli>(now - last).count());
      first = false;
      last = now;
    }
  }
  registry.unsubscribe(client);
  return gaps;
}

void clientIntervals() {
  auto audio = std::make_shared<platform::VirtualAudio>();
  AudioContext context;
  context.system = [audio]() -> platform::AudioSystem& { return *audio; };
  AudioRegistry registry(context, false);
  auto gaps = intervals(registry, 5);
  std::printf("packet intervals at the client (virtual sound, 5 s): p50 %.1f ms, p99 %.1f ms, max %.1f ms (%zu)\n",
              percentile(gaps, 0.5), percentile(gaps, 0.99), percentile(gaps, 1.0), gaps.size());
}

#ifdef KELO_BENCH_PULSE
pid_t spawn(std::vector<std::string> args, int outFD) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (outFD >= 0) posix_spawn_file_actions_adddup2(&actions, outFD, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// 48 kHz stereo float WAV of `frames` frames, both channels `sample(k)`.
void writeWav(const std::string& path, uint32_t frames, const std::function<float(uint32_t)>& sample) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out << "RIFF";
  u32(36 + frames * 8);
  out << "WAVEfmt ";
  u32(16);
  u16(3);
  u16(2);
  u32(48000);
  u32(48000 * 8);
  u16(8);
  u16(32);
  out << "data";
  u32(frames * 8);
  for (uint32_t k = 0; k < frames; ++k) {
    float v = sample(k);
    out.write(reinterpret_cast<const char*>(&v), 4);
    out.write(reinterpret_cast<const char*>(&v), 4);
  }
}

void writeClick(const std::string& path) {
  // 1 s of silence keeps the sink awake, then 50 ms at 0.5 and silence again.
  writeWav(path, 48000 * 2, [](uint32_t k) { return (k >= 48000 && k < 50400) ? 0.5f : 0.0f; });
}

// Runs a client tool to its end; its exit status.
int runTool(std::vector<std::string> args) {
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t pid = spawn(std::move(args), null);
  ::close(null);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads float samples from `fd` until one is louder than `level`; when that came.
struct LoudReader {
  std::atomic<bool> stop = false;
  std::atomic<int64_t> heard = 0;  // steady-clock ticks, 0 until then
  std::thread thread;
  LoudReader(int fd, float level) {
    thread = std::thread([this, fd, level] {
      std::vector<float> buffer(4096);
      while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::read(fd, buffer.data(), buffer.size() * 4);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n / 4 && heard == 0; ++i) {
          if (std::fabs(buffer[static_cast<size_t>(i)]) > level) heard = Steady::now().time_since_epoch().count();
        }
      }
    });
  }
  ~LoudReader() {
    stop = true;
    thread.join();
  }
  std::optional<double> msAfter(Steady::time_point start) const {
    if (heard == 0) return std::nullopt;
    return std::chrono::duration<double, std::milli>(Steady::time_point(Steady::duration(heard.load())) - start).count();
  }
};

void clickLatency() {
  testing::PulseDaemon daemon;
  if (!daemon.failure().empty()) {
    std::printf("click to first sound: skipped (%s)\n", daemon.failure().c_str());
    return;
  }
  daemon.applyHere();
  auto audio = std::make_shared<platform::PulseAudio>();
  AudioContext context;
  context.system = [audio]() -> platform::AudioSystem& { return *audio; };
  AudioRegistry registry(context, false);
  std::string click = daemon.folder() + "/click.wav";
  writeClick(click);
  std::vector<double> ours, theirs;
  for (int run = 0; run < 5; ++run) {
    auto client = registry.subscribe();
    int pipeFD[2];
    if (::pipe(pipeFD) != 0) return;
    pid_t parec = spawn({"parec", "--latency-msec=10", "--format=float32le", "--rate=48000", "--channels=2",
                         "--device=kelo_test.monitor", "--raw"},
                        pipeFD[1]);
    ::close(pipeFD[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // both recorders running
    std::atomic<bool> stop = false;
    std::atomic<int64_t> parecHeard = 0;
    std::thread reader([&] {
      std::vector<float> buffer(4096);
      while (!stop) {
        pollfd p{pipeFD[0], POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::read(pipeFD[0], buffer.data(), buffer.size() * 4);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n / 4; ++i) {
          if (std::fabs(buffer[static_cast<size_t>(i)]) > 0.25f && parecHeard == 0) {
            parecHeard = Steady::now().time_since_epoch().count();
          }
        }
      }
    });
    auto played = Steady::now();
    pid_t player = spawn({"paplay", click}, -1);
    std::optional<Steady::time_point> heard;
    auto deadline = played + std::chrono::seconds(5);
    Clock& clock = registry.clock();
    while (!heard && Steady::now() < deadline) {
      for (auto& item : client->queue->popAll(clock, clock.now() + 0.1)) {
        if (!item.packet.silent && !heard) heard = Steady::now();
      }
    }
    // The click comes 1 s into the file; both are measured from the same start.
    while (parecHeard == 0 && Steady::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop = true;
    reader.join();
    ::kill(parec, SIGTERM);
    ::waitpid(parec, nullptr, 0);
    ::waitpid(player, nullptr, 0);
    ::close(pipeFD[0]);
    registry.unsubscribe(client);
    if (heard && parecHeard) {
      ours.push_back(std::chrono::duration<double, std::milli>(*heard - played).count());
      theirs.push_back(std::chrono::duration<double, std::milli>(
                           Steady::time_point(Steady::duration(parecHeard.load())) - played)
                           .count());
    }
  }
  if (ours.empty()) {
    std::printf("click to first sound: nothing heard\n");
    return;
  }
  std::printf("click to first sound (PulseAudio, %zu runs, median): kelo %.1f ms, parec --latency-msec=10 %.1f ms, "
              "kelo later by %.1f ms\n",
              ours.size(), percentile(ours, 0.5), percentile(theirs, 0.5), percentile(ours, 0.5) - percentile(theirs, 0.5));
}

// Headphones plugged in: from `pactl set-default-sink` to the first packet at a subscriber
// that carries the new output's sound, beside parec started fresh on that output's monitor
// (each from the same state: the subscriber's tap elsewhere, the player on the new output).
// A desktop's default input is a microphone, so the tap moves itself.
void switchLatency() {
  testing::PulseDaemon daemon;
  if (!daemon.failure().empty()) {
    std::printf("output switch to first sound: skipped (%s)\n", daemon.failure().c_str());
    return;
  }
  daemon.applyHere();
  if (runTool({"pactl", "load-module", "module-null-sink", "sink_name=kelo_other"}) != 0 ||
      runTool({"pactl", "load-module", "module-null-source", "source_name=kelo_mic"}) != 0 ||
      runTool({"pactl", "set-default-source", "kelo_mic"}) != 0) {
    std::printf("output switch to first sound: skipped (no second output)\n");
    return;
  }
  auto audio = std::make_shared<platform::PulseAudio>();
  AudioContext context;
  context.system = [audio]() -> platform::AudioSystem& { return *audio; };
  AudioRegistry registry(context, false);
  std::string tone = daemon.folder() + "/tone.wav";
  writeWav(tone, 48000 * 300, [](uint32_t k) { return 0.1f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000 * k / 48000.0)); });
  // As a desktop player asks; paplay's own 2 s would have the null sink render 2 s ahead.
  pid_t player = spawn({"paplay", "--device=kelo_other", "--latency-msec=30", tone}, -1);
  auto client = registry.subscribe();
  Clock& clock = registry.clock();
  auto since = [](Steady::time_point from) { return std::chrono::duration<double, std::milli>(Steady::now() - from).count(); };
  // The default back on the silent output, the player (which the server takes along) back on
  // the other one, and the subscriber hearing silence.
  auto reset = [&] {
    runTool({"pactl", "set-default-sink", "kelo_test"});
    runTool({"sh", "-c", "pactl move-sink-input $(pactl list short sink-inputs | cut -f1) kelo_other"});
    int quiet = 0;
    auto settle = Steady::now() + std::chrono::seconds(5);
    while (quiet < 25 && Steady::now() < settle) {
      for (auto& item : client->queue->popAll(clock, clock.now() + 0.1)) quiet = item.packet.silent ? quiet + 1 : 0;
    }
  };
  std::vector<double> ours, oursAfterPactl, theirs;
  for (int run = 0; run < 15; ++run) {
    reset();
    auto start = Steady::now();
    runTool({"pactl", "set-default-sink", "kelo_other"});
    auto returned = Steady::now();
    auto deadline = start + std::chrono::seconds(5);
    std::optional<Steady::time_point> heard;
    while (!heard && Steady::now() < deadline) {
      for (auto& item : client->queue->popAll(clock, clock.now() + 0.1)) {
        if (!item.packet.silent && !heard) heard = Steady::now();
      }
    }
    if (!heard) continue;
    ours.push_back(std::chrono::duration<double, std::milli>(*heard - start).count());
    oursAfterPactl.push_back(std::chrono::duration<double, std::milli>(*heard - returned).count());

    reset();
    int pipeFD[2];
    if (::pipe(pipeFD) != 0) break;
    auto parecStart = Steady::now();
    pid_t parec = spawn({"parec", "--latency-msec=10", "--format=float32le", "--rate=48000", "--channels=2",
                         "--device=kelo_other.monitor", "--raw"},
                        pipeFD[1]);
    ::close(pipeFD[1]);
    {
      LoudReader reader(pipeFD[0], 0.05f);
      while (!reader.msAfter(parecStart) && since(parecStart) < 5000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (auto ms = reader.msAfter(parecStart)) theirs.push_back(*ms);
      ::kill(parec, SIGTERM);
      ::waitpid(parec, nullptr, 0);
    }
    ::close(pipeFD[0]);
  }
  registry.unsubscribe(client);
  ::kill(player, SIGTERM);
  ::waitpid(player, nullptr, 0);
  if (ours.empty() || theirs.empty()) {
    std::printf("output switch to first sound: nothing heard\n");
    return;
  }
  double a = percentile(ours, 0.5), b = percentile(theirs, 0.5);
  std::printf("output switch to first sound (PulseAudio null sinks, %zu and %zu runs, median): kelo %.1f ms "
              "(%.1f–%.1f; %.1f ms after pactl exited), parec started fresh on the new monitor %.1f ms (%.1f–%.1f), "
              "ratio %.2f\n",
              ours.size(), theirs.size(), a, percentile(ours, 0), percentile(ours, 1.0), percentile(oursAfterPactl, 0.5), b,
              percentile(theirs, 0), percentile(theirs, 1.0), a / b);
}
#endif

}  // namespace

int main() {
  ScreenHost::setLogSink([](std::string_view) {});
  encodeCost();
  clientIntervals();
#ifdef KELO_BENCH_PULSE
  clickLatency();
  switchLatency();
#endif
  return 0;
}
