#include "server/audio/VideoCaptureLatency.h"

#include <algorithm>
#include <cmath>
#include <vector>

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
    samples_.clear();
  }
  samples_.push_back(ms);
  if (samples_.size() > windowSize) samples_.pop_front();
}

std::optional<double> VideoCaptureLatency::median() const {
  std::lock_guard lock(lock_);
  if (samples_.empty()) return std::nullopt;
  std::vector<double> sorted(samples_.begin(), samples_.end());
  std::sort(sorted.begin(), sorted.end());
  size_t n = sorted.size();
  return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

}  // namespace kelo
