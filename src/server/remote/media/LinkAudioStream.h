#pragma once

#include "base/async/Clock.h"
#include "base/text/Json.h"
#include "server/audio/capture/AudioCapture.h"
#include "server/remote/media/LinkMediaSession.h"

#include <functional>
#include <memory>
#include <mutex>

namespace kelo {

// A Boolean behind its own lock.
class LockedFlag {
 public:
  bool on() const {
    std::lock_guard guard(lock_);
    return on_;
  }
  void set() {
    std::lock_guard guard(lock_);
    on_ = true;
  }

 private:
  mutable std::mutex lock_;
  bool on_ = false;
};

// Where link audio streams get their packets: the shared system-audio capture by default.
struct LinkAudioSource {
  std::function<bool()> enabled;
  // Fails with HTTPError 503 when the capture cannot start.
  std::function<std::shared_ptr<AudioCapture::Client>()> subscribe;
  std::function<void(const std::shared_ptr<AudioCapture::Client>&)> unsubscribe;
  Clock* clock = nullptr;

  static LinkAudioSource system();
};

// One audio stream of a link session; its flag stops it.
struct LinkAudioStream {
  uint8_t stream = 0;
  std::shared_ptr<LockedFlag> flag = std::make_shared<LockedFlag>();

  // Forwards the subscription's packets until the flag, the session's end or the capture's
  // stop; sends "audio.opened" and "audio.closed", or "audio.error" when it cannot subscribe.
  // `removed` runs last in every case.
  void run(LinkMediaSession& session, const LinkAudioSource& source, const std::function<void(const Json&)>& send,
           const std::function<void()>& removed) const;

  static Json openedMessage(uint8_t stream, const AudioCapture::Client& client);
};

}  // namespace kelo
