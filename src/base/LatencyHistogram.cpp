#include "base/LatencyHistogram.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace kelo {

size_t LatencyHistogram::bucketOf(uint64_t micros) {
  if (micros < subCount) return static_cast<size_t>(micros);
  const int top = std::bit_width(micros) - 1;  // ≥ subBits
  if (top >= maxBits) return bucketCount - 1;
  const uint64_t within = (micros >> (top - subBits)) & (subCount - 1);
  return static_cast<size_t>(subCount + static_cast<uint64_t>(top - subBits) * subCount + within);
}

uint64_t LatencyHistogram::bucketLow(size_t bucket) {
  if (bucket < subCount) return bucket;
  const uint64_t octave = (bucket - subCount) / subCount;
  const uint64_t within = (bucket - subCount) % subCount;
  return (subCount + within) << octave;
}

uint64_t LatencyHistogram::bucketHigh(size_t bucket) {
  if (bucket < subCount) return bucket + 1;
  const uint64_t octave = (bucket - subCount) / subCount;
  return bucketLow(bucket) + (uint64_t{1} << octave);
}

void LatencyHistogram::record(uint64_t micros) {
  counts_[bucketOf(micros)] += 1;
  if (count_ == 0 || micros < min_) min_ = micros;
  max_ = std::max(max_, micros);
  count_ += 1;
}

void LatencyHistogram::merge(const LatencyHistogram& other) {
  if (other.count_ == 0) return;
  for (size_t i = 0; i < bucketCount; ++i) counts_[i] += other.counts_[i];
  min_ = count_ ? std::min(min_, other.min_) : other.min_;
  max_ = std::max(max_, other.max_);
  count_ += other.count_;
}

uint64_t LatencyHistogram::quantile(double q) const {
  if (count_ == 0) return 0;
  if (q <= 0) return min_;
  if (q >= 1) return max_;
  // The rank of the sample asked for, 1-based: the smallest r with r ≥ q·count.
  const double wanted = std::ceil(q * static_cast<double>(count_));
  const uint64_t rank = std::max<uint64_t>(1, static_cast<uint64_t>(wanted));
  uint64_t seen = 0;
  for (size_t i = 0; i < bucketCount; ++i) {
    seen += counts_[i];
    if (seen >= rank) {
      const uint64_t middle = bucketLow(i) + (bucketHigh(i) - bucketLow(i)) / 2;
      return std::clamp(middle, min_, max_);
    }
  }
  return max_;
}

}  // namespace kelo
