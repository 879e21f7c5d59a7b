#include "server/host/console/ConsoleChangeDetector.h"
#include "server/host/console/ConsoleWatcher.h"

#include "../DesktopFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace kelo {
namespace {

using Change = ConsoleChangeDetector::Change;
constexpr ConsoleState locked{true};
constexpr ConsoleState unlocked{false};

TEST(ConsoleChangeDetector, AcceptsAStateOnlyAfterItHeldWithoutInterruption) {
  struct Reading {
    ConsoleState state;
    double at;
    std::optional<Change> expected;
  };
  struct Case {
    const char* name;
    std::vector<Reading> readings;
  };
  const std::vector<Case> cases = {
      {"first reading is never reported", {{locked, 0, {}}, {locked, 5, {}}}},
      {"flip lasting 1.0 s is ignored",
       {{unlocked, 0, {}}, {locked, 0.5, {}}, {locked, 1.0, {}}, {locked, 1.5, {}}, {unlocked, 2.0, {}},
        {unlocked, 9, {}}}},
      {"flip lasting 1.5 s is one change",
       {{unlocked, 0, {}}, {locked, 0.5, {}}, {locked, 1.0, {}}, {locked, 1.5, {}},
        {locked, 2.0, Change{unlocked, locked}}, {locked, 2.5, {}}, {locked, 9, {}}}},
      {"an interruption restarts the count",
       {{unlocked, 0, {}}, {locked, 0.5, {}}, {unlocked, 1.0, {}}, {locked, 1.5, {}}, {locked, 2.5, {}},
        {locked, 3.0, Change{unlocked, locked}}}},
      {"back and forth after settling", {{locked, 0, {}}, {unlocked, 1, {}}, {unlocked, 2.5, Change{locked, unlocked}}}},
  };
  for (const auto& c : cases) {
    ConsoleChangeDetector detector;
    for (const auto& r : c.readings) {
      EXPECT_EQ(detector.step(r.state, r.at), r.expected) << c.name << " at " << r.at;
    }
  }
}

// A watcher on the manual clock whose reader returns `reading`.
class ConsoleWatcherTest : public ::testing::Test {
 protected:
  ConsoleWatcher::Reader reader() {
    return [this] { return ConsoleState{reading.load()}; };
  }
  ConsoleWatcher::OnChange recorder() {
    return [this](ConsoleState from, ConsoleState to) {
      std::lock_guard lock(mutex);
      changes.emplace_back(from, to);
    };
  }
  std::vector<Change> seen() {
    std::lock_guard lock(mutex);
    return changes;
  }

  ManualClock clock{100.0};
  std::atomic<bool> reading{false};
  std::mutex mutex;
  std::vector<Change> changes;
};

TEST_F(ConsoleWatcherTest, PollsEveryHalfSecondAndReportsASettledLockOnce) {
  ConsoleWatcher watcher(reader(), clock, recorder());
  EXPECT_FALSE(watcher.settled());
  watcher.start();
  clock.advance(0);
  EXPECT_EQ(watcher.settled(), unlocked);

  reading = true;                      // seen at 100.5, 101.0: 0.5 s only
  clock.advance(1.0);
  reading = false;
  clock.advance(2.0);
  EXPECT_TRUE(seen().empty());

  reading = true;                      // first seen at 103.5
  clock.advance(1.0);
  EXPECT_TRUE(seen().empty());
  clock.advance(0.5);                  // 104.5: held 1.0 s
  EXPECT_TRUE(seen().empty());
  clock.advance(0.5);                  // 105.0: held 1.5 s
  EXPECT_EQ(seen(), (std::vector<Change>{{unlocked, locked}}));
  clock.advance(5.0);
  EXPECT_EQ(seen().size(), 1u);
  EXPECT_EQ(watcher.settled(), locked);
}

TEST_F(ConsoleWatcherTest, ForceSettlesAtOnceAndReportsOnlyARealChange) {
  ConsoleWatcher watcher(reader(), clock, recorder());
  watcher.force(locked);               // nothing was known: no change
  EXPECT_TRUE(seen().empty());
  watcher.force(locked);
  EXPECT_TRUE(seen().empty());
  watcher.force(unlocked);
  EXPECT_EQ(seen(), (std::vector<Change>{{locked, unlocked}}));
  EXPECT_EQ(watcher.settled(), unlocked);
}

TEST_F(ConsoleWatcherTest, ForceDropsAPendingReading) {
  ConsoleWatcher watcher(reader(), clock, recorder());
  watcher.start();
  clock.advance(0);
  reading = true;
  clock.advance(1.0);                  // pending locked since 100.5
  watcher.force(unlocked);             // the same as settled: no change, pending dropped
  clock.advance(0.5);                  // locked seen again: the count starts over
  EXPECT_TRUE(seen().empty());
  clock.advance(1.0);
  EXPECT_TRUE(seen().empty());
  clock.advance(0.5);
  EXPECT_EQ(seen(), (std::vector<Change>{{unlocked, locked}}));
}

TEST_F(ConsoleWatcherTest, StopEndsPollingAndForceButKeepsTheSettledState) {
  ConsoleWatcher watcher(reader(), clock, recorder());
  watcher.start();
  clock.advance(0);
  watcher.stop();
  EXPECT_EQ(clock.pending(), 0u);
  reading = true;
  clock.advance(5);
  watcher.force(locked);
  watcher.poll();
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(watcher.settled(), unlocked);

  watcher.start();                     // the settled state survives
  clock.advance(0);
  clock.advance(1.5);
  EXPECT_EQ(seen(), (std::vector<Change>{{unlocked, locked}}));
}

class PlatformConsoleWatcherTest : public DesktopTest {};

TEST_F(PlatformConsoleWatcherTest, ReadsThePlatformAndUnknownCountsAsUnlocked) {
  desktop->virtualConsole().setLocked(true);
  EXPECT_EQ(ConsoleWatcher::readPlatform(), locked);
  desktop->virtualConsole().setLocked(std::nullopt);
  EXPECT_EQ(ConsoleWatcher::readPlatform(), unlocked);
}

TEST_F(PlatformConsoleWatcherTest, APlatformNotificationPollsAtOnce) {
  ManualClock clock(50.0);
  std::vector<Change> changes;
  ConsoleWatcher watcher(
      &ConsoleWatcher::readPlatform, clock, [&](ConsoleState from, ConsoleState to) { changes.emplace_back(from, to); },
      [this](std::function<void()> changed) { return desktop->console().onChange(std::move(changed)); });
  watcher.start();
  clock.advance(0);                    // settled: unlocked
  clock.advance(0.2);
  desktop->virtualConsole().setLocked(true);  // polled now, at 50.2: pending since 50.2
  clock.advance(1.3);                  // 50.5, 51.0, 51.5: 1.3 s
  EXPECT_TRUE(changes.empty());
  clock.advance(0.5);                  // 52.0: 1.8 s
  EXPECT_EQ(changes, (std::vector<Change>{{unlocked, locked}}));
  watcher.stop();
  desktop->virtualConsole().setLocked(false);  // no longer subscribed
  EXPECT_EQ(changes.size(), 1u);
}

TEST(ConsoleWatcherCurrent, ClearsOnlyTheWatcherItHolds) {
  ManualClock clock;
  auto a = std::make_shared<ConsoleWatcher>([] { return ConsoleState{}; }, clock, nullptr);
  auto b = std::make_shared<ConsoleWatcher>([] { return ConsoleState{}; }, clock, nullptr);
  ConsoleWatcher::setCurrent(a);
  ConsoleWatcher::clearCurrent(b.get());
  EXPECT_EQ(ConsoleWatcher::current(), a);
  ConsoleWatcher::clearCurrent(a.get());
  EXPECT_EQ(ConsoleWatcher::current(), nullptr);
}

}  // namespace
}  // namespace kelo
