#include "server/audio/watch/AudioDeafWatchdog.h"

#include "base/Log.h"
#include "platform/Platform.h"
#include "server/audio/AudioVideoOffset.h"
#include "server/audio/watch/AudioDeafStamp.h"
#include "server/host/state/ScreenHost.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace kelo {

AudioDeafPolicy::Decision AudioDeafPolicy::judge(const AudioTapCheckCache::Entry& entry, bool hook, double uptime,
                                                 double wallSeconds, std::optional<double> stamp) {
  if (judgedSerial == entry.serial) return Decision::nothing;
  judgedSerial = entry.serial;
  checks += 1;
  lastResult = entry.result;
  lastAt = uptime;
  switch (entry.result) {
    case AudioTapCheck::Result::hears:
      failedLogged = false;
      suppressLogged = false;
      return Decision::nothing;
    case AudioTapCheck::Result::failed:
      if (failedLogged) return Decision::nothing;
      failedLogged = true;
      return Decision::reportFailed;
    case AudioTapCheck::Result::deaf:
      break;
  }
  failedLogged = false;
  deaf += 1;
  if (!hook) {
    if (lastTeardown && uptime - *lastTeardown < 600) return Decision::nothing;
    lastTeardown = uptime;
    teardowns += 1;
    return Decision::tearDown;
  }
  if (stamp && wallSeconds - *stamp >= 0 && wallSeconds - *stamp < 900) {
    suppressed += 1;
    bool logged = std::exchange(suppressLogged, true);
    return logged ? Decision::nothing : Decision::reportSuppressed;
  }
  exits += 1;
  return Decision::handOver;
}

AudioDeafWatchdog::AudioDeafWatchdog(Context context) : context_(std::move(context)) {
  if (context_.timer) queue_ = std::make_unique<SerialQueue>("kelo-audio-watchdog");
}

AudioDeafWatchdog::~AudioDeafWatchdog() {
  Timer timer;
  {
    std::lock_guard guard(lock_);
    timer = std::move(timer_);
  }
  timer.cancel();
}

platform::AudioSystem& AudioDeafWatchdog::audio() const {
  if (context_.system) return context_.system();
  return platform::Platform::current()->audio();
}

void AudioDeafWatchdog::start(const void* owner, std::function<std::optional<double>()> zeroSince) {
  std::lock_guard guard(lock_);
  owner_ = owner;
  zeroSince_ = std::move(zeroSince);
  if (timerRunning_) return;
  timerRunning_ = true;
  if (queue_) {
    Clock& clock = *context_.clock;
    timer_ = Timer::repeating(clock, *queue_, clock.now() + 2, 2, 0.2, [this] { tick(); });
  }
}

void AudioDeafWatchdog::stop(const void* owner) {
  Timer timer;
  {
    std::lock_guard guard(lock_);
    if (!owner_ || owner_ != owner) return;
    owner_ = nullptr;
    zeroSince_ = nullptr;
    timerRunning_ = false;
    timer = std::move(timer_);
  }
  timer.cancel();
}

bool AudioDeafWatchdog::watching() const {
  std::lock_guard guard(lock_);
  return timerRunning_;
}

bool AudioDeafWatchdog::othersPlay() {
  pid_t self = ::getpid();
  uid_t user = ::getuid();
  pid_t player = context_.tapCheck ? context_.tapCheck->playerPid() : 0;
  try {
    auto& system = audio();
    for (const auto& process : system.clientProcesses()) {
      if (!process.runningOutput || process.pid == self || (player != 0 && process.pid == player)) continue;
      if (system.effectiveUid(process.pid) == user) return true;
    }
  } catch (const std::exception&) {
  }
  return false;
}

void AudioDeafWatchdog::tick() {
  const void* owner;
  std::function<std::optional<double>()> zeroSince;
  {
    std::lock_guard guard(lock_);
    owner = owner_;
    zeroSince = zeroSince_;
  }
  if (!owner || !zeroSince) return;
  auto zero = zeroSince();
  if (!zero) return;
  bool others = othersPlay();
  Clock& clock = *context_.clock;
  double now = clock.now();
  double othersSince;
  {
    std::lock_guard guard(lock_);
    if (!others) {
      policy_.othersSince.reset();
      return;
    }
    if (!policy_.othersSince) policy_.othersSince = now;
    othersSince = *policy_.othersSince;
  }
  if (now - std::max(*zero, othersSince) < 4) return;
  if (!context_.checks) return;
  auto entry = context_.checks->current();

  AudioDeafPolicy::Decision decision;
  ScreenHost::Hook hook;
  {
    std::lock_guard guard(lock_);
    if (owner_ != owner) return;
    hook = ScreenHost::onAudioDeaf();
    double uptime = clock.now();
    double wall = static_cast<double>(clock.wallMillis()) / 1000;
    auto path = context_.stampPath ? context_.stampPath() : AudioDeafStamp::path();
    std::optional<double> stamp = path ? AudioDeafStamp::read(*path) : std::nullopt;
    decision = policy_.judge(entry, static_cast<bool>(hook), uptime, wall, stamp);
  }
  char zeros[64];
  std::snprintf(zeros, sizeof zeros, "%.0f", now - *zero);
  const std::string& detail = entry.detail;
  using Decision = AudioDeafPolicy::Decision;
  switch (decision) {
    case Decision::handOver: {
      auto path = context_.stampPath ? context_.stampPath() : AudioDeafStamp::path();
      if (path) AudioDeafStamp::write(static_cast<double>(clock.wallMillis()) / 1000, *path);
      log(std::string("audio: watchdog: this process's taps are deaf (") + zeros + " s of zeros while others play; " +
          detail + "); handing over to the host (a fresh process)");
      hook();
      break;
    }
    case Decision::tearDown:
      log(std::string("audio: watchdog: the capture read ") + zeros +
          " s of zeros while others play and a fresh test sound is not heard (" + detail + "); tearing it down");
      log("audio: this process's taps are deaf; restart the app if the sound does not come back");
      if (context_.tearDown) context_.tearDown("the watchdog found this process's taps deaf");
      break;
    case Decision::reportFailed:
      log(std::string("audio: watchdog: the capture read ") + zeros + " s of zeros while others play, but no tap check (" +
          detail + "); doing nothing");
      break;
    case Decision::reportSuppressed:
      log("audio: watchdog: this process's taps are deaf (" + detail +
          "), but a helper already exited for that less than 15 min ago, so a restart does not help; keeping on");
      break;
    case Decision::nothing:
      break;
  }
}

Json AudioDeafWatchdog::statsJSON() const {
  std::lock_guard guard(lock_);
  Json out = {
      {"running", timerRunning_},
      {"checks", policy_.checks},
      {"deaf", policy_.deaf},
      {"exits", policy_.exits},
      {"suppressed", policy_.suppressed},
      {"teardowns", policy_.teardowns},
      {"lastResult", policy_.lastResult ? Json(AudioTapCheck::text(*policy_.lastResult)) : Json(nullptr)},
      {"lastAgoSeconds", policy_.lastAt ? Json(roundTo(context_.clock->now() - *policy_.lastAt, 1)) : Json(nullptr)},
  };
  return out;
}

}  // namespace kelo
