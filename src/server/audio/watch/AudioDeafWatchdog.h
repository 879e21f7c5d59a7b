#pragma once

#include "base/async/Clock.h"
#include "base/text/Json.h"
#include "base/async/SerialQueue.h"
#include "base/async/Timer.h"
#include "platform/AudioSystem.h"
#include "server/audio/watch/AudioTapCheck.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kelo {

// The watchdog's counters and its memory of what it decided; a pure state machine.
struct AudioDeafPolicy {
  enum class Decision { nothing, handOver, tearDown, reportFailed, reportSuppressed };

  std::optional<double> othersSince;
  int checks = 0;
  int deaf = 0;
  int exits = 0;
  int suppressed = 0;
  int teardowns = 0;
  std::optional<AudioTapCheck::Result> lastResult;
  std::optional<double> lastAt;
  std::optional<int> judgedSerial;
  bool failedLogged = false;
  bool suppressLogged = false;
  std::optional<double> lastTeardown;

  // Judges one self-test entry once: `hook` is whether a host hook is set, `uptime` and
  // `wallSeconds` are now, `stamp` the last hand-over's wall-clock time.
  Decision judge(const AudioTapCheckCache::Entry& entry, bool hook, double uptime, double wallSeconds,
                 std::optional<double> stamp);
};

// Samples the running capture every 2 s; when it has read only zeros for 4 s while other
// processes of this user have played for 4 s, it asks the self-test whether this process can
// hear, and hands over to the host (a fresh process) or tears the capture down.
class AudioDeafWatchdog {
 public:
  struct Context {
    Clock* clock = &Clock::real();
    std::function<platform::AudioSystem&()> system;  // empty: the current platform's
    AudioTapCheckCache* checks = nullptr;
    const AudioTapCheck* tapCheck = nullptr;  // whose player is not one of the others
    std::function<void(const std::string& reason)> tearDown;
    std::function<std::optional<std::string>()> stampPath;  // empty: AudioDeafStamp::path
    // False in tests: they call tick() themselves.
    bool timer = true;
  };

  explicit AudioDeafWatchdog(Context context);
  ~AudioDeafWatchdog();

  void start(const void* owner, std::function<std::optional<double>()> zeroSince);
  void stop(const void* owner);
  Json statsJSON() const;
  bool watching() const;

  void tick();
  // Whether a process of this user other than this one and the tone player plays now.
  bool othersPlay();

 private:
  platform::AudioSystem& audio() const;

  Context context_;
  mutable std::mutex lock_;
  bool timerRunning_ = false;
  Timer timer_;
  const void* owner_ = nullptr;
  std::function<std::optional<double>()> zeroSince_;
  AudioDeafPolicy policy_;
  std::unique_ptr<SerialQueue> queue_;
};

}  // namespace kelo
