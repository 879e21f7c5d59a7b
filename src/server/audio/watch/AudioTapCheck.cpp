#include "server/audio/watch/AudioTapCheck.h"

#include "platform/Platform.h"
#include "server/audio/watch/AudioRuntimeFolder.h"
#include "server/audio/watch/AudioToneFile.h"
#include "server/host/http/HTTPError.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kelo {

void AudioProbeMeter::add(std::span<const platform::AudioBuffer> buffers) {
  if (buffers.empty()) return;
  int64_t frames = buffers[0].bytes / (std::max<uint32_t>(buffers[0].channels, 1) * 4);
  float peak = 0;
  for (const auto& buffer : buffers) {
    if (!buffer.data || buffer.bytes < 4) continue;
    const auto* samples = static_cast<const float*>(buffer.data);
    for (uint32_t i = 0; i < buffer.bytes / 4; ++i) peak = std::max(peak, std::fabs(samples[i]));
  }
  std::lock_guard guard(lock_);
  frames_ += frames;
  peak_ = std::max(peak_, peak);
}

int64_t AudioProbeMeter::frames() const {
  std::lock_guard guard(lock_);
  return frames_;
}

float AudioProbeMeter::peak() const {
  std::lock_guard guard(lock_);
  return peak_;
}

const char* AudioTapCheck::text(Result result) {
  switch (result) {
    case Result::hears: return "hears";
    case Result::deaf: return "deaf";
    case Result::failed: break;
  }
  return "failed";
}

namespace {

// A tap on one player's sound, closed when dropped; the meter outlives the tap's callbacks.
struct AudioTapProbe {
  std::shared_ptr<AudioProbeMeter> meter = std::make_shared<AudioProbeMeter>();
  std::unique_ptr<platform::AudioTap> tap;
  double sampleRate = 48000;

  AudioTapProbe(platform::AudioSystem& system, pid_t pid, uint64_t object) {
    using Step = platform::AudioTapError::Step;
    platform::AudioTapTarget target;
    target.onlyObject = object;
    target.name = "Kelo Desk audio probe";
    try {
      tap = system.openTap(target);
      auto format = tap->format();
      if (format.sampleRate > 0) sampleRate = format.sampleRate;
      tap->start([meter = meter](std::span<const platform::AudioBuffer> buffers, std::optional<uint64_t>) {
        meter->add(buffers);
      });
    } catch (const platform::AudioTapError& error) {
      close();
      switch (error.step) {
        case Step::createTap: throw HTTPError(503, "cannot create a probe tap (" + error.detail + ")");
        case Step::readFormat: throw HTTPError(503, "cannot read the tap's format (" + error.detail + ")");
        case Step::createDevice:
          throw HTTPError(503, "cannot create the tap's aggregate device (" + error.detail + ")");
        case Step::registerIO: throw HTTPError(503, "AudioDeviceCreateIOProcID failed (" + error.detail + ")");
        case Step::start: throw HTTPError(503, "AudioDeviceStart failed (" + error.detail + ")");
      }
    }
    (void)pid;
  }
  ~AudioTapProbe() { close(); }
  void close() {
    if (tap) {
      tap->stop();
      tap.reset();
    }
  }
  std::pair<double, float> reading() const {
    return {static_cast<double>(meter->frames()) / sampleRate, meter->peak()};
  }
};

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

}  // namespace

AudioTapCheck::AudioTapCheck(Context context) : context_(std::move(context)) {}

platform::AudioSystem& AudioTapCheck::audio() const {
  if (context_.system) return context_.system();
  return platform::Platform::current()->audio();
}

pid_t AudioTapCheck::playerPid() const {
  std::lock_guard guard(childLock_);
  return playerPid_;
}

void AudioTapCheck::setPlayer(pid_t pid) {
  std::lock_guard guard(childLock_);
  playerPid_ = pid;
}

std::pair<AudioTapCheck::Result, std::string> AudioTapCheck::run() {
  Clock& clock = *context_.clock;
  std::string folder = context_.folder;
  if (folder.empty()) folder = AudioRuntimeFolder::path().value_or("");
  std::string path = folder + "/kelo-audio-check-" + std::to_string(::getpid()) + ".caf";
  if (folder.empty() || !AudioToneFile::write(path)) return {Result::failed, "cannot write the test sound"};

  platform::AudioSystem* system;
  std::unique_ptr<platform::AudioPlayer> player;
  try {
    system = &audio();
    player = system->play(path);
  } catch (const std::exception& error) {
    ::unlink(path.c_str());
    std::string name = "player";
    try {
      name = audio().playerName();
    } catch (const std::exception&) {
    }
    return {Result::failed, name + ": " + error.what()};
  }
  setPlayer(player->pid());
  auto finish = [&] {
    player->terminate();
    setPlayer(0);
    ::unlink(path.c_str());
  };

  std::optional<platform::AudioClientProcess> found;
  double deadline = clock.now() + 3;
  while (clock.now() < deadline && player->running()) {
    for (const auto& process : system->clientProcesses()) {
      if (process.pid == player->pid() && process.runningOutput) {
        found = process;
        break;
      }
    }
    if (found) break;
    clock.sleepFor(0.1);
  }
  if (!found) {
    finish();
    return {Result::failed, "the test sound never played"};
  }

  std::unique_ptr<AudioTapProbe> probe;
  try {
    probe = std::make_unique<AudioTapProbe>(*system, player->pid(), found->object);
  } catch (const HTTPError& error) {
    finish();
    return {Result::failed, error.message};
  } catch (const std::exception& error) {
    finish();
    return {Result::failed, error.what()};
  }
  deadline = clock.now() + 3;
  while (clock.now() < deadline) {
    if (probe->meter->peak() != 0) break;
    clock.sleepFor(0.1);
  }
  auto [seconds, peak] = probe->reading();
  double level = peak > 0 ? std::max(20 * std::log10(static_cast<double>(peak)), -160.0) : -160.0;
  std::string detail = system->playerName() + " pid " + std::to_string(player->pid()) + ": " + format("%.1f", seconds) +
                       " s, peak " + format("%.1f", level) + " dBFS";
  probe->close();
  finish();
  if (peak > 0) return {Result::hears, detail};
  if (seconds >= 1) return {Result::deaf, detail};
  return {Result::failed, detail};
}

AudioTapCheckCache::AudioTapCheckCache(Clock& clock, Runner runner) : clock_(clock), runner_(std::move(runner)) {}

std::optional<AudioTapCheckCache::Entry> AudioTapCheckCache::cached(int64_t atMs) const {
  std::lock_guard guard(lock_);
  if (!entry_) return std::nullopt;
  int64_t limitMs = entry_->result == AudioTapCheck::Result::hears ? 120'000 : 30'000;
  if (atMs - entry_->atMs < limitMs) return entry_;
  return std::nullopt;
}

AudioTapCheckCache::Entry AudioTapCheckCache::current() {
  std::lock_guard running(running_);
  if (auto entry = cached(clock_.wallMillis())) return *entry;
  auto [result, detail] = runner_();
  std::lock_guard guard(lock_);
  ++serial_;
  entry_ = Entry{result, clock_.wallMillis(), detail, serial_};
  return *entry_;
}

void AudioTapCheckCache::clear() {
  std::lock_guard guard(lock_);
  entry_.reset();
}

}  // namespace kelo
