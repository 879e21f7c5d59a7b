#pragma once

#include "base/text/Json.h"

#include <optional>
#include <string>
#include <vector>

namespace kelo {

// What a capture delivered during one statistics window.
struct CaptureActivityWindow {
  double seconds = 0;
  int complete = 0;
  int idle = 0;
  int other = 0;
  int gated = 0;
  std::vector<double> completeGapsMs;  // between consecutive complete samples, arrival order

  // The gap at quantile q; none without gaps.
  std::optional<double> gapMs(double q) const;
  std::string line() const;
  Json json() const;

  bool operator==(const CaptureActivityWindow&) const = default;
};

// The capture counters of one stream.
struct CaptureActivity {
  double startedAt = 0;
  CaptureActivityWindow window;
  std::optional<double> windowStart;
  std::optional<double> lastCompleteAt;

  // Counts one sample: status 0 complete, 1 idle, anything else (or none) other.
  void note(std::optional<int> status, double at, bool gated);
};

}  // namespace kelo
