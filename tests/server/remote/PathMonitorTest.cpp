#include "server/remote/PathMonitor.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace kelo {
namespace {

// The monitor hears the routing messages of the network namespace it was started in; the test
// makes one of its own, so nothing outside changes and nothing outside is heard.
TEST(PathMonitor, ALinkComingUpIsAChange) {
  std::mutex lock;
  std::condition_variable changed;
  int changes = 0;
  std::string skip;
  bool heard = false;
  std::thread inside([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skip = "cannot make a network namespace here (needs root)";
      return;
    }
    SerialQueue queue("test.path");
    auto monitor = PathMonitor::system();
    monitor->start(queue, [&] {
      std::lock_guard guard(lock);
      ++changes;
      changed.notify_all();
    });
    // Commands forked from this thread run in its namespace.
    if (std::system("ip link set lo up") != 0) {
      skip = "ip cannot bring the loopback link up";
      monitor->cancel();
      return;
    }
    {
      std::unique_lock guard(lock);
      heard = changed.wait_for(guard, std::chrono::seconds(10), [&] { return changes > 0; });
    }
    monitor->cancel();
    queue.sync([] {});
  });
  inside.join();
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_TRUE(heard);
}

}  // namespace
}  // namespace kelo
