#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kelo {

// Counts of durations in microseconds, in log-linear buckets of fixed size: the first 128
// values one each, then every power of two split into 128 equal parts, so a quantile is off by
// at most 1/256 of itself (about 0.4 %: 0.1 ms of a 26 ms picture, fine enough to judge a
// margin of 2 ms). Recording costs a few instructions and no allocation, whatever the number of
// samples; 26 kB in all. Values past about 71 minutes count in the last bucket.
class LatencyHistogram {
 public:
  static constexpr int subBits = 7;
  static constexpr uint64_t subCount = uint64_t{1} << subBits;
  static constexpr int maxBits = 32;
  static constexpr size_t bucketCount = subCount + (maxBits - subBits) * subCount;

  void record(uint64_t micros);
  void merge(const LatencyHistogram& other);

  uint64_t count() const { return count_; }
  // The smallest and the largest value recorded, exactly; 0 when empty.
  uint64_t min() const { return count_ ? min_ : 0; }
  uint64_t max() const { return max_; }
  // The value below which the fraction `q` (0…1) of the samples lie: the middle of the bucket
  // holding that rank, kept within [min, max]; min at 0, max at 1, 0 when empty.
  uint64_t quantile(double q) const;

  // The bucket of a value and the values it holds, [low, high).
  static size_t bucketOf(uint64_t micros);
  static uint64_t bucketLow(size_t bucket);
  static uint64_t bucketHigh(size_t bucket);

 private:
  std::array<uint64_t, bucketCount> counts_{};
  uint64_t count_ = 0;
  uint64_t min_ = 0;
  uint64_t max_ = 0;
};

}  // namespace kelo
