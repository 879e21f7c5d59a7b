#include "platform/pulse/PulseStreamClock.h"

#include <algorithm>
#include <cmath>

namespace kelo::platform {

double PulseStreamClock::arrived(uint64_t arrival, int64_t waiting) {
  auto at = static_cast<double>(arrival);
  // The frame-0 time these frames allow: the last of them sounded no later than it came.
  double allows = at - static_cast<double>(position_ + waiting) * nsPerFrame_;
  if (!zero_) {
    zero_ = allows;
    windowLeast_ = allows;
    windowStart_ = at;
    return 0;
  }
  const double before = *zero_;
  zero_ = allows - *zero_ > lostAfterMs * 1e6 ? allows : std::min(*zero_, allows);
  windowLeast_ = windowLeast_ ? std::min(*windowLeast_, allows) : allows;
  if (at - windowStart_ >= windowSeconds * 1e9) {
    if (*windowLeast_ - *zero_ > moveAfterMs * 1e6) zero_ = *windowLeast_;
    windowLeast_.reset();
    windowStart_ = at;
  }
  return std::max(0.0, (*zero_ - before) / 1e6);
}

uint64_t PulseStreamClock::date(int64_t frames) {
  double first = zero_.value_or(0) + static_cast<double>(position_) * nsPerFrame_;
  position_ += frames;
  return first > 0 ? static_cast<uint64_t>(std::llround(first)) : 0;
}

void PulseStreamClock::restart() {
  position_ = 0;
  zero_.reset();
  windowLeast_.reset();
}

}  // namespace kelo::platform
