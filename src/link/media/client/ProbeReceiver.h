#pragma once

#include <optional>
#include <vector>

#include "link/media/wire/Bytes.h"

namespace kk_link_media::probe {

struct ProbeBucket {
  Micros startUs = 0;
  uint64_t bytes = 0;
  uint64_t frames = 0;
};

struct ProbeStats {
  std::optional<uint64_t> receivedBps;
  std::optional<uint64_t> peakBps;
  std::optional<uint64_t> finalBps;
  std::optional<double> finalFps;
  uint64_t frames = 0;
  uint64_t bytes = 0;
  uint64_t spanUs = 0;
};

// The speed-test side of a video stream: frames counted in 250 ms buckets.
class ProbeReceiver {
 public:
  static constexpr Micros kBucketUs = 250'000;
  explicit ProbeReceiver(Micros now) : startUs(now) {}
  void account(Micros completedAt, uint64_t auBytes);
  ProbeStats stats(Micros now) const;

  std::optional<Micros> startUs;
  std::optional<Micros> firstUs, lastUs;
  std::vector<ProbeBucket> buckets;
  uint64_t frames = 0, bytes = 0;
};

}  // namespace kk_link_media::probe
