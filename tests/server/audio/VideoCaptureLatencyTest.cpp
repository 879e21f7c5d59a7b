#include "server/audio/HostClock.h"
#include "server/audio/VideoCaptureLatency.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kelo {
namespace {

TEST(VideoCaptureLatency, CountsOnlyTheRegisteredOwnersSaneSamples) {
  VideoCaptureLatency latency;
  int first = 0, second = 0;
  latency.note(&first, 10);  // nobody registered yet
  EXPECT_FALSE(latency.median());

  latency.registerOwner(&first);
  for (double bad : {-1.0, 1000.5, std::nan(""), std::numeric_limits<double>::infinity()}) latency.note(&first, bad);
  latency.note(&second, 5);
  EXPECT_FALSE(latency.median());
  latency.note(&first, 10);
  latency.note(&first, 30);
  latency.note(&first, 20);
  EXPECT_EQ(latency.median(), 20);

  // A new owner's first sample starts a fresh window.
  latency.registerOwner(&second);
  EXPECT_EQ(latency.median(), 20);
  latency.note(&second, 1000);
  EXPECT_EQ(latency.median(), 1000);
  for (int i = 0; i < 200; ++i) latency.note(&second, 7);
  EXPECT_EQ(latency.median(), 7);  // only the last 120 count
}

TEST(HostClock, TicksAreMonotonicNanoseconds) {
  EXPECT_EQ(HostClock::timebase().numer, 1u);
  EXPECT_EQ(HostClock::timebase().denom, 1u);
  uint64_t a = HostClock::now(), b = HostClock::now();
  EXPECT_LE(a, b);
}

}  // namespace
}  // namespace kelo
