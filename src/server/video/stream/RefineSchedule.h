#pragma once

#include "server/video/flow/StreamTuning.h"

#include <optional>

namespace kelo {

// When an unchanged picture is encoded again, sharper, after a live picture.
struct RefineSchedule {
  double idle = 0.3;
  double every = 0.1;
  int limit = 20;
  int smallLimit = 2;
  std::optional<double> next;  // uptime of the next refine; none: no refine scheduled
  int count = 0;
  int smallInARow = 0;

  static RefineSchedule from(const StreamTuning& tuning);
  // One refine went out (bytes none: the encoder dropped it).
  void noteRefined(double at, std::optional<int64_t> bytes, double budget);
  // A live picture went out at `at`.
  void restart(double at);
};

}  // namespace kelo
