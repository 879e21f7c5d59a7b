#pragma once

#include "base/async/Clock.h"
#include "platform/AudioSystem.h"

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace kelo {

// What one probe tap has heard; written on the audio server's IO thread.
class AudioProbeMeter {
 public:
  void add(std::span<const platform::AudioBuffer> buffers);
  int64_t frames() const;
  float peak() const;

 private:
  mutable std::mutex lock_;
  int64_t frames_ = 0;
  float peak_ = 0;
};

// Whether this process can hear at all: an inaudible tone played by the system's player,
// heard through a probe tap of that one player.
class AudioTapCheck {
 public:
  enum class Result { hears, deaf, failed };
  static const char* text(Result result);

  struct Context {
    Clock* clock = &Clock::real();
    std::function<platform::AudioSystem&()> system;  // empty: the current platform's
    // The folder of the tone file; empty: AudioRuntimeFolder's.
    std::string folder;
  };

  explicit AudioTapCheck(Context context);

  std::pair<Result, std::string> run();
  // The tone player's process id while it runs, else 0.
  pid_t playerPid() const;

 private:
  platform::AudioSystem& audio() const;
  void setPlayer(pid_t pid);

  Context context_;
  mutable std::mutex childLock_;
  pid_t playerPid_ = 0;
};

// The last self-test's result, kept 120 s when it heard and 30 s otherwise; one self-test runs
// at a time and concurrent askers share it.
class AudioTapCheckCache {
 public:
  struct Entry {
    AudioTapCheck::Result result = AudioTapCheck::Result::failed;
    int64_t atMs = 0;
    std::string detail;
    int serial = 0;
  };
  using Runner = std::function<std::pair<AudioTapCheck::Result, std::string>()>;

  AudioTapCheckCache(Clock& clock, Runner runner);

  Entry current();
  std::optional<Entry> cached(int64_t atMs) const;
  void clear();

 private:
  Clock& clock_;
  Runner runner_;
  std::mutex running_;
  mutable std::mutex lock_;
  std::optional<Entry> entry_;
  int serial_ = 0;
};

}  // namespace kelo
