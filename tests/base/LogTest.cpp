#include "base/Log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelo {
namespace {

// Tests swap the sink while the service's threads keep logging; under ThreadSanitizer this
// shows any unordered access to the sink slot.
TEST(Log, SinkSwapsWhileOtherThreadsLogLoseNoLineAndTearNone) {
  std::mutex mutex;
  std::vector<std::string> first;
  std::vector<std::string> second;
  auto capture = [&mutex](std::vector<std::string>& into) {
    return [&mutex, &into](std::string_view line) {
      std::lock_guard lock(mutex);
      into.emplace_back(line);
    };
  };
  Log::setSink(capture(first));
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&] {
      while (!stop) {
        log("a whole line");
        ++written;
      }
    });
  }
  for (int n = 0; n < 200; ++n) Log::setSink(capture(n % 2 == 0 ? second : first));
  stop = true;
  for (auto& writer : writers) writer.join();
  Log::setSink({});
  std::lock_guard lock(mutex);
  EXPECT_EQ(static_cast<int>(first.size() + second.size()), written.load());
  for (const auto* lines : {&first, &second}) {
    for (const auto& line : *lines) ASSERT_EQ(line, "a whole line");
  }
}

}  // namespace
}  // namespace kelo
