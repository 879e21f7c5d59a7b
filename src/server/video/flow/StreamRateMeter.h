#pragma once

#include <cstdint>
#include <deque>

namespace kelo {

// The sent rate over the last `span` seconds, for the statistics line.
struct StreamRateMeter {
  struct Entry {
    double at;
    int64_t bytes;
  };
  struct Rate {
    int64_t bytesPerSecond;
    double partsPerSecond;
  };

  double span = 2.0;
  std::deque<Entry> entries;

  void add(int64_t bytes, double at);
  Rate rate(double now) const;
};

}  // namespace kelo
