#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <tuple>
#include <utility>

namespace kk_link::stats {

// Round-trip samples of the last `window`, summarised as min / median / 90th percentile in ms.
class RttWindow {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  struct Summary {
    double min = 0, p50 = 0, p90 = 0;
  };

  explicit RttWindow(std::chrono::nanoseconds window = std::chrono::seconds(10)) : window_(window) {}

  void push(Instant now, std::chrono::nanoseconds rtt);
  Summary summary() const;
  std::optional<Summary> summary_opt() const;
  size_t size() const { return samples_.size(); }

 private:
  std::chrono::nanoseconds window_;
  std::deque<std::pair<Instant, double>> samples_;
};

}  // namespace kk_link::stats
