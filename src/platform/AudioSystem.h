#pragma once

#include "platform/Subscription.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::platform {

// What a tap delivers: the sample layout the audio server hands over.
struct AudioTapFormat {
  double sampleRate = 0;
  uint32_t channels = 0;
  bool isFloat = false;
  uint32_t bitsPerChannel = 0;
  bool nonInterleaved = false;
};

// One buffer of an IO callback: `channels` interleaved channels of 32-bit floats (or one
// channel of a non-interleaved list).
struct AudioBuffer {
  const void* data = nullptr;
  uint32_t bytes = 0;
  uint32_t channels = 0;
};

// Called on the audio server's IO thread for every block: the buffer list and the host time
// (CLOCK_MONOTONIC nanoseconds) of its first frame when the backend knows it.
using AudioIOCallback = std::function<void(std::span<const AudioBuffer> buffers, std::optional<uint64_t> hostTime)>;

// The step of making or starting a tap that failed, with the audio server's own words.
struct AudioTapError : std::runtime_error {
  enum class Step { createTap, readFormat, createDevice, registerIO, start };
  AudioTapError(Step step, std::string detail)
      : std::runtime_error(detail), step(step), detail(std::move(detail)) {}
  Step step;
  std::string detail;
};

// A recording of what the computer plays. Stopping (or dropping) it ends the callbacks; once
// stop() has returned no callback runs.
class AudioTap {
 public:
  virtual ~AudioTap() = default;
  virtual AudioTapFormat format() = 0;
  // Throws AudioTapError (registerIO, start).
  virtual void start(AudioIOCallback callback) = 0;
  virtual void stop() = 0;
};

// What a tap records: everything but the listed processes, or one process's sound.
struct AudioTapTarget {
  std::vector<pid_t> excluded;
  std::optional<uint64_t> onlyObject;
  std::string name;
};

// The default output device's latency in frames.
struct AudioOutputLatency {
  std::string device;
  double sampleRate = 0;
  uint32_t latencyFrames = 0;
  uint32_t safetyFrames = 0;
  uint32_t streamFrames = 0;
};

// A process that has a playback stream open.
struct AudioClientProcess {
  uint64_t object = 0;
  pid_t pid = 0;
  std::string bundleID;
  bool runningOutput = false;
};

// A running test-sound player.
class AudioPlayer {
 public:
  virtual ~AudioPlayer() = default;
  virtual pid_t pid() const = 0;
  virtual bool running() = 0;
  // Ends the player if it still runs and waits for its exit.
  virtual void terminate() = 0;
};

// The system's sound as the service sees it.
class AudioSystem {
 public:
  virtual ~AudioSystem() = default;

  // Throws AudioTapError (createTap, readFormat, createDevice).
  virtual std::unique_ptr<AudioTap> openTap(const AudioTapTarget& target) = 0;
  virtual std::optional<AudioOutputLatency> outputLatency() = 0;
  virtual std::vector<AudioClientProcess> clientProcesses() = 0;
  // Plays a sound file; throws std::runtime_error with the launch failure's words.
  virtual std::unique_ptr<AudioPlayer> play(const std::string& path) = 0;
  // The program the player runs, for the texts that name it.
  virtual std::string playerName() const = 0;
  // Calls `onRestart` (on a thread of the backend) each time the audio server restarted.
  virtual Subscription watchRestarts(std::function<void()> onRestart) = 0;
  // The effective user id of a process, when it can be read.
  virtual std::optional<uid_t> effectiveUid(pid_t pid) = 0;
};

// The second number of the "Uid:" line of /proc/<pid>/status.
std::optional<uid_t> procEffectiveUid(pid_t pid);
// The same from the text of such a file.
std::optional<uid_t> parseStatusEffectiveUid(std::string_view status);

// Audio backends by name, apart from the desktop ones: KELO_AUDIO_BACKEND picks one
// ("virtual" or "pulse"); without it the X11 desktop hears PulseAudio and the virtual desktop
// its own generator.
namespace AudioBackends {

using Factory = std::function<std::shared_ptr<AudioSystem>()>;
void registerBackend(std::string name, Factory factory);
// Throws std::runtime_error naming an unknown backend.
std::shared_ptr<AudioSystem> make(std::string_view name);
// KELO_AUDIO_BACKEND, or `desktopDefault` when it is unset or empty.
std::string chosen(std::string_view desktopDefault);

}  // namespace AudioBackends

// The audio system of a desktop whose backend is chosen on first use.
class AudioBackendSlot {
 public:
  explicit AudioBackendSlot(std::string desktopDefault) : default_(std::move(desktopDefault)) {}
  // Throws std::runtime_error when the chosen backend is unknown or cannot start.
  AudioSystem& get();

 private:
  std::string default_;
  std::shared_ptr<AudioSystem> system_;
  std::mutex lock_;
};

}  // namespace kelo::platform
