#include "server/video/flow/StrictTiming.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>

namespace kelo {
namespace {

TEST(StrictTiming, SleepWithoutAPositiveFiniteDurationArmsNothing) {
  ManualClock clock(100);
  for (double seconds : {0.0, -1.0, std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN()}) {
    StrictTiming::sleep(clock, seconds);  // would block forever on a manual clock otherwise
    EXPECT_EQ(clock.pending(), 0u) << seconds;
  }
}

TEST(StrictTiming, SleepEndsWhenItsTimerFires) {
  ManualClock clock(100);
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    StrictTiming::sleep(clock, 0.5);
    woke = true;
  });
  while (clock.pending() == 0) std::this_thread::yield();  // the sleeper has armed its timer
  clock.advance(0.4);
  EXPECT_FALSE(woke);
  clock.advance(0.1);
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.pending(), 0u);
}

TEST(StrictTiming, TimersRunOnTheStrictQueueAtTheirTime) {
  ManualClock clock(100);
  std::string queueName;
  double firedAt = 0;
  auto timer = StrictTiming::strictTimer(clock, 100.25, [&] {
    queueName = StrictTiming::queue().isCurrent() ? StrictTiming::queue().name() : "elsewhere";
    firedAt = clock.now();
  });
  clock.advance(0.2);
  EXPECT_EQ(firedAt, 0);
  clock.advance(0.05);
  EXPECT_EQ(queueName, "kelo-strict-timer");
  EXPECT_EQ(firedAt, 100.25);
}

TEST(StrictTiming, ATimerForThePastFiresAtOnce) {
  ManualClock clock(100);
  int fired = 0;
  auto timer = StrictTiming::strictTimer(clock, 50, [&] { ++fired; });
  clock.advance(0);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(clock.now(), 100);
}

TEST(StrictTiming, ACancelledTimerNeverFires) {
  ManualClock clock(100);
  int fired = 0;
  auto timer = StrictTiming::strictTimer(clock, 101, [&] { ++fired; });
  timer.cancel();
  clock.advance(2);
  EXPECT_EQ(fired, 0);
}

}  // namespace
}  // namespace kelo
