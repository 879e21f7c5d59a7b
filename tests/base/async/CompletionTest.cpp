#include "base/async/Completion.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kelo {
namespace {

TEST(AfterAll, RunsOnceWhenTheLastPartIsDone) {
  const size_t cases[] = {0, 1, 3};
  for (size_t parts : cases) {
    int done = 0;
    auto part = afterAll(parts, [&] { ++done; });
    EXPECT_EQ(done, parts == 0 ? 1 : 0) << parts;
    for (size_t i = 0; i < parts; ++i) {
      EXPECT_EQ(done, 0) << parts;
      part();
    }
    // A call too many changes nothing.
    part();
    EXPECT_EQ(done, 1) << parts;
  }
  afterAll(2, nullptr)();
}

TEST(AfterAll, PartsDoneOnManyThreadsCountOnce) {
  std::atomic<int> done = 0;
  auto part = afterAll(64, [&] { ++done; });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([part] {
      for (int j = 0; j < 8; ++j) part();
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(done, 1);
}

TEST(Goodbyes, ALastWaitCoversEveryGoodbyeStillRunning) {
  std::vector<std::function<void()>> ends;
  int done = 0;
  {
    Goodbyes goodbyes;
    goodbyes.whenDone([&] { ++done; });
    EXPECT_EQ(done, 1);  // none running: at once
    ends.push_back(goodbyes.begin());
    ends.push_back(goodbyes.begin());
    goodbyes.whenDone([&] { ++done; });
    ends[0]();
    ends[0]();  // a second end of the same goodbye is not the other's
    EXPECT_EQ(done, 1);
  }
  // The owner is gone; the last end still tells the waiter.
  ends[1]();
  EXPECT_EQ(done, 2);
}

TEST(DoneSignal, AWaitEndsWhenSetOrAtItsLimit) {
  DoneSignal unset;
  EXPECT_FALSE(unset.waitFor(0));
  DoneSignal signal;
  std::thread setter([&] { signal.set(); });
  EXPECT_TRUE(signal.waitFor(10));
  setter.join();
  EXPECT_TRUE(signal.waitFor(0));
}

}  // namespace
}  // namespace kelo
