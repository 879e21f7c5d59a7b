#pragma once

#include "app/MainLoop.h"
#include "app/status/StatusMonitor.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace kelo {

// The test thread as the app's main thread, on a manual clock: timers fire inside advance(),
// posted work runs when the test drains it.
class ManualMainLoop final : public MainLoop {
 public:
  ManualClock clock;

  // Remote calls still under way post here; they finish before the loop goes.
  ~ManualMainLoop() override { RemoteCalls::flush(); }

  double now() const override { return clock.now(); }
  void post(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(work));
    wake_.notify_all();
  }
  TimerId after(double seconds, std::function<void()> fire) override {
    return clock.schedule(clock.now() + seconds, [this, fire = std::move(fire)] {
      fire();
      drain();
    });
  }
  void cancel(TimerId id) override { clock.cancel(id); }

  // Runs what was posted, including what that posts.
  void drain() {
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard lock(mutex_);
        if (posted_.empty()) return;
        work = std::move(posted_.front());
        posted_.pop_front();
      }
      work();
    }
  }
  void advance(double seconds) {
    drain();
    clock.advance(seconds);
    drain();
  }
  // Waits (bounded) until another thread posted something, then runs it. Whether it came.
  bool awaitPost(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    {
      std::unique_lock lock(mutex_);
      if (!wake_.wait_for(lock, bound, [&] { return !posted_.empty(); })) return false;
    }
    drain();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> posted_;
};

}  // namespace kelo
