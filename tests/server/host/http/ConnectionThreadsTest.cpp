#include "server/host/http/ConnectionThreads.h"

#include "support/TimeScale.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace kelo {
namespace {

using namespace std::chrono_literals;

// Runs `job` and waits for the thread id it ran on.
std::thread::id runAndWait(ConnectionThreads& threads, std::function<void()> job = [] {}) {
  std::promise<std::thread::id> ran;
  auto future = ran.get_future();
  threads.run([&ran, job] {
    job();
    ran.set_value(std::this_thread::get_id());
  });
  return future.get();
}

TEST(ConnectionThreads, TheNextConnectionTakesAParkedThreadAfterWhatTheLastHeldIsReleased) {
  ConnectionThreads threads(4, 10s);
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  auto first = runAndWait(threads, [held] {});
  held.reset();
  ASSERT_TRUE(threads.waitParked(1, 10s));
  // The job and what it captured (a connection's socket) are gone before the thread parks.
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(runAndWait(threads), first);
}

TEST(ConnectionThreads, ConnectionsAtOnceEachHaveTheirOwnThreadAndOnlyTheCapParks) {
  ConnectionThreads threads(2, 10s);
  constexpr int kConnections = 4;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::future<std::thread::id>> ids;
  std::vector<std::shared_ptr<std::promise<std::thread::id>>> started;
  for (int i = 0; i < kConnections; ++i) {
    auto p = std::make_shared<std::promise<std::thread::id>>();
    ids.push_back(p->get_future());
    threads.run([p, released] {
      // Each job tells its thread and then blocks: none can take another's place.
      p->set_value(std::this_thread::get_id());
      released.wait();
    });
  }
  std::set<std::thread::id> distinct;
  for (auto& f : ids) distinct.insert(f.get());
  EXPECT_EQ(distinct.size(), size_t(kConnections));
  release.set_value();
  ASSERT_TRUE(threads.waitParked(2, 10s));
  EXPECT_EQ(threads.parked(), 2u);
}

// Waits until no thread of the pool is serving: the last job's thread has parked again.
bool allParked(const ConnectionThreads& threads) {
  for (auto until = std::chrono::steady_clock::now() + testing::scaled(10'000ms);
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(1ms)) {
    if (threads.parked() == threads.threads()) return true;
  }
  return false;
}

// Serves `count` connections at once, then ends them all and waits until those that fit have
// parked and the rest have ended.
void crowd(ConnectionThreads& threads, size_t count, size_t maxParked) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::future<void>> started;
  for (size_t i = 0; i < count; ++i) {
    auto began = std::make_shared<std::promise<void>>();
    started.push_back(began->get_future());
    threads.run([began, released] {
      began->set_value();
      released.wait();
    });
  }
  for (auto& f : started) f.wait();
  ASSERT_EQ(threads.threads(), count);
  release.set_value();
  size_t parking = std::min(count, maxParked);
  ASSERT_TRUE(threads.waitParked(parking, testing::scaled(10'000ms)));
  ASSERT_TRUE(threads.waitThreads(parking, testing::scaled(10'000ms)));
}

// The shared pool's park time, on a clock the test moves: the threads of a crowd, however
// many, are all gone within 5 s of its end, but a connection that comes before then still
// takes a parked thread rather than a new one. Only a crowd (more threads than can park)
// makes the pool give memory back, once.
TEST(ConnectionThreads, AfterACrowdEveryThreadEndsWithinFiveSecondsAndItsMemoryIsGivenBackOnce) {
  constexpr size_t maxParked = 4;
  struct Case {
    size_t atOnce;
    int givenBack;
  } cases[] = {{3, 0}, {maxParked, 0}, {12, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.atOnce);
    std::atomic<int> givenBack{0};
    ManualClock clock;
    ConnectionThreads threads(maxParked, ConnectionThreads::sharedParkTime, clock, [&] { ++givenBack; });
    crowd(threads, c.atOnce, maxParked);
    size_t parking = std::min(c.atOnce, maxParked);

    clock.advance(1.0);
    runAndWait(threads);
    ASSERT_TRUE(allParked(threads));
    EXPECT_EQ(threads.threads(), parking);

    clock.advance(4.0);
    EXPECT_TRUE(threads.waitThreads(0, testing::scaled(10'000ms)));
    EXPECT_EQ(givenBack, c.givenBack);
  }
}

// A client that keeps coming (a status poll) keeps one thread parked for ever; the crowd's
// other threads still end, and its memory is given back when the last of them does.
TEST(ConnectionThreads, ACrowdsMemoryIsGivenBackWhileAnotherClientKeepsAThreadParked) {
  constexpr size_t maxParked = 3;
  std::atomic<int> givenBack{0};
  ManualClock clock;
  ConnectionThreads threads(maxParked, ConnectionThreads::sharedParkTime, clock, [&] { ++givenBack; });
  crowd(threads, 10, maxParked);
  for (int poll = 0; poll < 4; ++poll) {
    clock.advance(1.5);
    runAndWait(threads);
    ASSERT_TRUE(allParked(threads));
  }
  // The polling client's thread alone is left, parked.
  ASSERT_TRUE(threads.waitThreads(1, testing::scaled(10'000ms)));
  EXPECT_EQ(threads.parked(), 1u);
  EXPECT_EQ(givenBack, 1);
  clock.advance(2.0);
  EXPECT_TRUE(threads.waitThreads(0, testing::scaled(10'000ms)));
  EXPECT_EQ(givenBack, 1);
}

}  // namespace
}  // namespace kelo
