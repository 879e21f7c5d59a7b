// How late strict timers fire: 1,000 one-shot timers, each due 1/120 s after it was armed
// (one picture interval at 120 pictures per second), one after the other. Prints the
// 50th and 99th percentile and the worst of fire time minus due time.

#include "server/video/flow/StrictTiming.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

int main() {
  constexpr int count = 1000;
  constexpr double interval = 1.0 / 120;
  kelo::Clock& clock = kelo::Clock::real();
  std::vector<double> lateness;
  lateness.reserve(count);
  std::mutex mutex;
  std::condition_variable cv;
  for (int i = 0; i < count; ++i) {
    double due = clock.now() + interval;
    double firedAt = 0;
    bool fired = false;
    auto timer = kelo::StrictTiming::strictTimer(clock, due, [&] {
      double at = clock.now();
      std::lock_guard lock(mutex);
      firedAt = at;
      fired = true;
      cv.notify_all();
    });
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return fired; });
    lateness.push_back(firedAt - due);
  }
  std::sort(lateness.begin(), lateness.end());
  auto percentile = [&](double q) {
    return lateness[std::min(lateness.size() - 1, static_cast<size_t>(q * lateness.size()))];
  };
  std::printf("strict timers: %d at 1/120 s; lateness p50 %.1f us, p99 %.1f us, max %.1f us\n",
              count, percentile(0.5) * 1e6, percentile(0.99) * 1e6, lateness.back() * 1e6);
  return 0;
}
