#include "server/audio/VideoCaptureLatency.h"

#include <cmath>

namespace kelo {

VideoCaptureLatency& VideoCaptureLatency::shared() {
  static VideoCaptureLatency* instance = new VideoCaptureLatency();  // read by threads at exit
  return *instance;
}

void VideoCaptureLatency::registerOwner(const void* owner) {
  std::lock_guard lock(lock_);
  owner_ = owner;
  ownerSampled_ = false;
}

void VideoCaptureLatency::note(const void* owner, double ms) {
  if (!std::isfinite(ms) || ms < 0 || ms > 1000) return;
  std::lock_guard lock(lock_);
  if (owner == nullptr || owner != owner_) return;
  if (!ownerSampled_) {
    ownerSampled_ = true;
    window_.clear();
  }
  window_.add(ms);
}

VideoCaptureLatency::Reading VideoCaptureLatency::reading() const {
  std::lock_guard lock(lock_);
  return Reading{window_.median(), window_.count()};
}

}  // namespace kelo
