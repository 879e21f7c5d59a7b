#include "server/audio/HostClock.h"

#include <ctime>

namespace kelo::HostClock {

Timebase timebase() {
  static const Timebase base{1, 1};  // ticks already are nanoseconds here
  return base;
}

uint64_t now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace kelo::HostClock
