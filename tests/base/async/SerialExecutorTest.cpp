#include "base/async/ReadinessWatcher.h"
#include "base/async/SerialExecutor.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

namespace kelo {
namespace {

TEST(SerialExecutor, RunsEachExecutorsWorkInOrderOneAtATime) {
  ExecutorPool pool("test-pool", 4);
  std::vector<std::shared_ptr<SerialExecutor>> executors;
  for (int i = 0; i < 8; ++i) executors.push_back(SerialExecutor::make("test", pool));
  std::vector<std::vector<int>> seen(8);
  std::vector<std::atomic<int>> running(8);
  std::atomic<bool> overlapped{false};
  for (int n = 0; n < 1000; ++n) {
    for (int i = 0; i < 8; ++i) {
      executors[i]->async([&, i, n] {
        if (++running[i] > 1) overlapped = true;
        seen[i].push_back(n);
        --running[i];
      });
    }
  }
  for (auto& executor : executors) executor->sync([] {});
  EXPECT_FALSE(overlapped);
  std::vector<int> expected(1000);
  for (int n = 0; n < 1000; ++n) expected[n] = n;
  for (auto& list : seen) EXPECT_EQ(list, expected);
}

TEST(SerialExecutor, SyncFromItsOwnWorkRunsInline) {
  auto executor = SerialExecutor::make("test");
  bool inner = false, current = false;
  executor->sync([&] {
    current = executor->isCurrent();
    executor->sync([&] { inner = true; });
  });
  EXPECT_TRUE(current);
  EXPECT_TRUE(inner);
  EXPECT_FALSE(executor->isCurrent());
}

// The pipe's readiness reaches the handler on its executor for as long as data is there;
// a suspended watch calls nothing until resumed, a cancelled one nothing at all.
TEST(ReadinessWatcher, CallsWhileReadableUntilSuspendedOrCancelled) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto executor = SerialExecutor::make("test");
  std::mutex mutex;
  std::condition_variable changed;
  std::string got;
  std::shared_ptr<ReadinessWatcher::Watch> watch;
  watch = ReadinessWatcher::shared().watch(fds[0], executor, [&] {
    char c;
    ASSERT_EQ(read(fds[0], &c, 1), 1);  // one byte per call: the rest keeps it readable
    std::lock_guard lock(mutex);
    got += c;
    if (c == 's') watch->suspend();
    changed.notify_all();
  });
  auto waitForSize = [&](size_t size) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= size; });
  };
  ASSERT_EQ(write(fds[1], "abs", 3), 3);
  ASSERT_TRUE(waitForSize(3));
  ASSERT_EQ(write(fds[1], "xy", 2), 2);
  executor->sync([] {});
  executor->sync([&] { EXPECT_EQ(got, "abs"); });
  executor->sync([&] { watch->resume(); });
  ASSERT_TRUE(waitForSize(5));
  EXPECT_EQ(got, "absxy");
  executor->sync([&] { watch->cancel(); });
  EXPECT_TRUE(watch->cancelled());
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace kelo
