#pragma once

#include "base/text/Json.h"
#include "base/async/SerialQueue.h"
#include "platform/Subscription.h"
#include "server/audio/capture/AudioCapture.h"
#include "server/audio/watch/AudioDeafWatchdog.h"
#include "server/audio/watch/AudioTapCheck.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kelo {

// The one shared capture and its subscribers: the first subscriber starts it, later ones
// join, it stops 3 s after the last one left unless someone comes back, and a teardown stops
// it at once and holds new starts off for 1 s. It owns the self-test, the deaf-tap watchdog
// and the audio server's restart watch.
class AudioRegistry {
 public:
  // `context.watchdog` and `context.tapChecks` are filled with the registry's own.
  explicit AudioRegistry(AudioContext context, bool watchdogTimer = true);
  ~AudioRegistry();

  // The process's registry (real clock, current platform); tests put in their own.
  static std::shared_ptr<AudioRegistry> shared();
  static void setShared(std::shared_ptr<AudioRegistry> registry);

  // Fails with the capture's HTTPError 503; may wait out a hold of at most 1 s.
  std::shared_ptr<AudioCapture::Client> subscribe();
  // Never fails; harmless for a client whose capture is gone.
  void unsubscribe(const std::shared_ptr<AudioCapture::Client>& client);
  void tearDown(const std::string& reason);
  Json statsJSON();

  std::shared_ptr<AudioCapture> current() const;
  Clock& clock() const { return *context_.clock; }
  int serviceRestarts() const;
  AudioDeafWatchdog& watchdog() { return *watchdog_; }
  AudioTapCheck& tapCheck() { return *tapCheck_; }
  AudioTapCheckCache& tapChecks() { return *tapChecks_; }
  // Waits until delayed stops that are due have run (tests).
  void settle();

 private:
  void installServiceWatch();
  void serviceRestarted();

  AudioContext context_;
  std::unique_ptr<AudioTapCheck> tapCheck_;
  std::unique_ptr<AudioTapCheckCache> tapChecks_;
  std::unique_ptr<AudioDeafWatchdog> watchdog_;
  SerialQueue stopQueue_{"kelo-audio-stop"};

  mutable std::mutex registry_;
  std::shared_ptr<AudioCapture> current_;
  struct PendingStop {
    TimerId timer = 0;
    uint64_t token = 0;
  };
  std::optional<PendingStop> pendingStop_;
  uint64_t nextToken_ = 1;
  std::optional<double> holdUntil_;
  int starts_ = 0;
  int failures_ = 0;
  std::optional<std::string> lastError_;
  std::optional<Json> lastStats_;
  std::optional<double> lastTapToSpeakerMs_;

  mutable std::mutex watchLock_;
  bool watchInstalled_ = false;
  int restarts_ = 0;
  platform::Subscription restartWatch_;
};

}  // namespace kelo
