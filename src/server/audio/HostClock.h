#pragma once

#include <cstdint>

namespace kelo {

// The host clock the capture service stamps its pictures with: CLOCK_MONOTONIC nanoseconds.
namespace HostClock {

struct Timebase {
  uint32_t numer = 1;
  uint32_t denom = 1;
};

// Host ticks × numer ÷ denom give nanoseconds; read once.
Timebase timebase();
uint64_t now();

}  // namespace HostClock
}  // namespace kelo
