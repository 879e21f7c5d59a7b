#include "server/host/http/ConnectionThreads.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kelo
