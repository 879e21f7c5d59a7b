#include "base/async/Clock.h"
#include "base/async/SerialQueue.h"
#include "base/async/Timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <vector>

namespace kelo {
namespace {

TEST(ManualClock, FiresScheduledCallsInDeadlineOrderAtTheirTimes) {
  ManualClock clock(10.0);
  std::vector<std::pair<int, double>> fired;
  clock.schedule(12.0, [&] { fired.push_back({2, clock.now()}); });
  clock.schedule(11.0, [&] { fired.push_back({1, clock.now()}); });
  TimerId dropped = clock.schedule(11.5, [&] { fired.push_back({9, clock.now()}); });
  EXPECT_TRUE(clock.cancel(dropped));
  EXPECT_FALSE(clock.cancel(dropped));
  clock.advance(5.0);
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0], std::make_pair(1, 11.0));
  EXPECT_EQ(fired[1], std::make_pair(2, 12.0));
  EXPECT_EQ(clock.now(), 15.0);
}

TEST(ManualClock, WallTimeMovesWithUptime) {
  ManualClock clock(100.0, 5'000);
  clock.advance(1.5);
  EXPECT_EQ(clock.wallMillis(), 6'500);
  clock.advance(0.00025);
  EXPECT_EQ(clock.wallMillis(), 6'500);
  EXPECT_NEAR(clock.wallMillisPrecise(), 6'500.25, 1e-6);
}

TEST(Clock, RealPreciseWallTimeAgreesWithWholeMilliseconds) {
  auto& clock = Clock::real();
  const auto before = static_cast<double>(clock.wallMillis());
  const double precise = clock.wallMillisPrecise();
  const auto after = static_cast<double>(clock.wallMillis());
  EXPECT_GE(precise, before);
  EXPECT_LT(precise, after + 1);
}

TEST(Timer, RepeatingTimerTicksOnItsScheduleUntilCancelled) {
  ManualClock clock(0.0);
  SerialQueue queue("test-timer");
  std::vector<double> ticks;
  Timer timer = Timer::repeating(clock, queue, 0.5, 0.5, 0.05, [&] { ticks.push_back(clock.now()); });
  clock.advance(2.2);
  EXPECT_EQ(ticks, (std::vector<double>{0.5, 1.0, 1.5, 2.0}));
  timer.cancel();
  clock.advance(2.0);
  EXPECT_EQ(ticks.size(), 4u);
  EXPECT_EQ(clock.pending(), 0u);
}

TEST(Timer, OnceInThePastFiresAtOnceAndOnlyOnce) {
  ManualClock clock(50.0);
  SerialQueue queue("test-once");
  int count = 0;
  Timer timer = Timer::once(clock, queue, 10.0, [&] { ++count; });
  clock.advance(0);
  clock.advance(10);
  EXPECT_EQ(count, 1);
  EXPECT_FALSE(timer.active());
}

TEST(Timer, DestroyedTimerNeverFires) {
  ManualClock clock(0.0);
  SerialQueue queue("test-drop");
  int count = 0;
  { Timer timer = Timer::once(clock, queue, 1.0, [&] { ++count; }); }
  clock.advance(2.0);
  EXPECT_EQ(count, 0);
}

TEST(Timer, RealClockOneShotFires) {
  SerialQueue queue("test-real");
  std::atomic<bool> fired = false;
  std::mutex mutex;
  std::condition_variable cv;
  Timer timer = Timer::once(Clock::real(), queue, Clock::real().now() + 0.01, [&] {
    std::lock_guard lock(mutex);
    fired = true;
    cv.notify_all();
  });
  std::unique_lock lock(mutex);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return fired.load(); }));
}

TEST(Timer, CancelWaitsForTheQueueAndCancelOwnOnlyForItsOwnRun) {
  SerialQueue queue("test-cancel");
  std::promise<void> started, release;
  std::atomic<bool> finished = false;
  Timer running = Timer::once(Clock::real(), queue, 0, [&] {
    started.set_value();
    release.get_future().wait();
    finished = true;
  });
  started.get_future().wait();
  // The cancel runs while the handler is held; it may return only once the handler ended.
  auto cancelled = std::async(std::launch::async, [&] {
    running.cancel();
    return finished.load();
  });
  EXPECT_EQ(cancelled.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(cancelled.get());

  // cancelOwn() of a timer that has not fired needs no turn of the queue: it returns while the
  // queue is busy (a wait through the busy queue would last until it is unblocked).
  std::promise<void> busy, unblock;
  queue.async([&] {
    busy.set_value();
    unblock.get_future().wait();
  });
  busy.get_future().wait();
  Timer pending = Timer::once(Clock::real(), queue, Clock::real().now() + 3600, [] {});
  auto quick = std::async(std::launch::async, [&] { pending.cancelOwn(); });
  EXPECT_EQ(quick.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // cancel() also waits for the work queued before it, which callers stopping a watch count on.
  Timer other = Timer::once(Clock::real(), queue, Clock::real().now() + 3600, [] {});
  auto whole = std::async(std::launch::async, [&] { other.cancel(); });
  EXPECT_EQ(whole.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  unblock.set_value();
  EXPECT_EQ(whole.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(Clock, WaitUntilEndsOnPredicateOrManualDeadline) {
  ManualClock clock(0.0);
  std::mutex mutex;
  std::condition_variable cv;
  std::unique_lock lock(mutex);
  EXPECT_TRUE(clock.waitUntil(lock, cv, 1.0, [] { return true; }));
  std::thread mover([&] { clock.advance(2.0); });
  EXPECT_FALSE(clock.waitUntil(lock, cv, 1.0, [] { return false; }));
  mover.join();
}

TEST(SerialQueue, RunsWorkInOrderAndSyncWaits) {
  SerialQueue queue("test-order");
  std::vector<int> seen;
  for (int i = 0; i < 100; ++i) queue.async([&, i] { seen.push_back(i); });
  queue.sync([&] { seen.push_back(100); });
  ASSERT_EQ(seen.size(), 101u);
  for (int i = 0; i <= 100; ++i) EXPECT_EQ(seen[i], i);
  bool inline_ran = false;
  queue.sync([&] { queue.sync([&] { inline_ran = true; }); });
  EXPECT_TRUE(inline_ran);
}

TEST(SerialQueue, QueueDestroyedByItsOwnWorkStillRunsWhatWasQueued) {
  auto queue = std::make_unique<SerialQueue>("test-self");
  std::promise<void> queued, ran;
  queue->async([&, both = queued.get_future().share()] {
    both.wait();
    queue.reset();
  });
  queue->async([&] { ran.set_value(); });
  queued.set_value();
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace kelo
