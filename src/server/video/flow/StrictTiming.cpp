#include "server/video/flow/StrictTiming.h"

#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace kelo {

SerialQueue& StrictTiming::queue() {
  // Never destroyed, like the real clock that fires into it: a stream still running while the
  // process exits must not find its timer queue gone.
  static SerialQueue* strictQueue = new SerialQueue("kelo-strict-timer");
  return *strictQueue;
}

Timer StrictTiming::strictTimer(Clock& clock, double at, std::function<void()> handler) {
  // The base clock fires a deadline that has passed at once, which is the clamp to zero.
  return Timer::once(clock, queue(), at, std::move(handler));
}

Timer StrictTiming::strictTimer(double at, std::function<void()> handler) {
  return strictTimer(Clock::real(), at, std::move(handler));
}

void StrictTiming::sleep(Clock& clock, double seconds) {
  if (!(seconds > 0) || !std::isfinite(seconds)) return;
  struct Signal {
    std::mutex mutex;
    std::condition_variable cv;
    bool fired = false;
  };
  auto signal = std::make_shared<Signal>();
  Timer timer = strictTimer(clock, clock.now() + seconds, [signal] {
    std::lock_guard lock(signal->mutex);
    signal->fired = true;
    signal->cv.notify_all();
  });
  std::unique_lock lock(signal->mutex);
  signal->cv.wait(lock, [&] { return signal->fired; });
  lock.unlock();
  timer.cancelOwn();  // the strict queue runs only timers
}

void StrictTiming::sleep(double seconds) { sleep(Clock::real(), seconds); }

}  // namespace kelo
