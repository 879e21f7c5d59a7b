#pragma once

#include "base/async/Clock.h"

#include <condition_variable>
#include <mutex>

namespace kelo {

// A counting semaphore whose timed wait goes through a Clock, so a manual clock drives it.
class AudioSemaphore {
 public:
  void signal() {
    {
      std::lock_guard guard(lock_);
      ++count_;
    }
    changed_.notify_one();
  }
  // True when a signal was taken before `deadline`.
  bool waitUntil(Clock& clock, double deadline) {
    std::unique_lock guard(lock_);
    if (!clock.waitUntil(guard, changed_, deadline, [&] { return count_ > 0; })) return false;
    --count_;
    return true;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  long count_ = 0;
};

}  // namespace kelo
