// Measures how regularly the scroll synthesizer ticks on the real clock: a fast flick runs
// momentum for about 3 s, and every posted event's distance from the 120 Hz grid is reported.
#include "base/Log.h"
#include "server/input/ScrollSynth.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

using kelo::platform::GlobalPoint;
using kelo::platform::InputSink;
using kelo::platform::InputTap;
using kelo::platform::KeyEvent;
using kelo::platform::MouseEvent;
using kelo::platform::ScrollEvent;

namespace {

class TimingSink final : public InputSink {
 public:
  explicit TimingSink(kelo::Clock& clock) : clock_(clock) {}
  void postMouse(const MouseEvent&, InputTap) override {}
  void postKey(const KeyEvent&, InputTap) override {}
  void postScroll(const ScrollEvent&, InputTap) override {
    std::lock_guard lock(mutex_);
    times_.push_back(clock_.now());
  }
  std::vector<double> times() {
    std::lock_guard lock(mutex_);
    return times_;
  }

 private:
  kelo::Clock& clock_;
  std::mutex mutex_;
  std::vector<double> times_;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t index = std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5));
  return values[index];
}

}  // namespace

int main() {
  kelo::Log::setSink([](std::string_view) {});
  kelo::Clock& clock = kelo::Clock::real();
  TimingSink sink(clock);
  {
    kelo::ScrollSynth synth("hid", InputTap::hid, sink, clock);
    auto none = [](GlobalPoint) {};
    synth.submit(0, 20, kelo::ScrollMotion::Phase::began, {}, {}, {}, 0, none);
    synth.submit(0, 0, kelo::ScrollMotion::Phase::ended, {}, 8000, {}, 0, none);
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  }
  std::vector<double> times = sink.times();
  std::vector<double> gaps, jitter;
  for (size_t i = 1; i < times.size(); ++i) {
    double gap = times[i] - times[i - 1];
    double periods = std::max(1.0, std::round(gap * 120));
    gaps.push_back(gap);
    jitter.push_back(std::abs(gap - periods / 120) * 1e6);
  }
  std::printf("scroll ticks at 120 Hz: %zu events over %.3f s\n", times.size(),
              times.empty() ? 0.0 : times.back() - times.front());
  std::printf("  gap p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", percentile(gaps, 0.5) * 1e3,
              percentile(gaps, 0.99) * 1e3, percentile(gaps, 1.0) * 1e3);
  std::printf("  off-grid jitter p50 %.0f us, p99 %.0f us, max %.0f us\n", percentile(jitter, 0.5),
              percentile(jitter, 0.99), percentile(jitter, 1.0));
  return 0;
}
