#pragma once

#include "base/text/Json.h"

#include <optional>
#include <string>
#include <vector>

namespace kelo {

// The counts of one statistics window of a stream loop.
struct VideoStreamWindow {
  struct Missed {
    int held = 0;
    int busy = 0;
    double heldMs = 0;
  };
  int live = 0;
  int refines = 0;
  int keepalives = 0;
  int keys = 0;
  int drops = 0;
  std::vector<double> encodeMs;
  std::optional<int> cursorParts;  // present when the source has a cursor feed
  std::optional<Missed> missed;    // present for paced sinks
  std::vector<int64_t> bytes;      // sent picture sizes, paced sinks only

  std::string line(double seconds) const;
  Json json(double seconds) const;
};

}  // namespace kelo
