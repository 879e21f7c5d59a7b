#include "base/LatencyHistogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace kelo {
namespace {

TEST(LatencyHistogram, BucketsCoverEveryValueOnceWithBoundedWidth) {
  // Each bucket starts where the one before ended, and none is wider than 1/128 of its start.
  for (size_t b = 0; b + 1 < LatencyHistogram::bucketCount; ++b) {
    ASSERT_EQ(LatencyHistogram::bucketHigh(b), LatencyHistogram::bucketLow(b + 1)) << b;
    const uint64_t low = LatencyHistogram::bucketLow(b), high = LatencyHistogram::bucketHigh(b);
    ASSERT_EQ(LatencyHistogram::bucketOf(low), b);
    ASSERT_EQ(LatencyHistogram::bucketOf(high - 1), b);
    ASSERT_LE((high - low) * LatencyHistogram::subCount, std::max(low, LatencyHistogram::subCount)) << b;
  }
  struct Case {
    uint64_t value;
    size_t bucket;
  };
  for (const Case& c : {Case{0, 0}, Case{127, 127}, Case{128, 128}, Case{255, 255}, Case{256, 256}, Case{257, 256},
                        Case{258, 257}, Case{20'000, LatencyHistogram::bucketOf(19'968)},
                        Case{uint64_t{1} << 40, LatencyHistogram::bucketCount - 1}})
    EXPECT_EQ(LatencyHistogram::bucketOf(c.value), c.bucket) << c.value;
}

TEST(LatencyHistogram, QuantilesStayWithinTheBucketErrorOfTheSortedSamples) {
  std::mt19937_64 random(7);
  // A spread like a link's: most pictures near 20 ms, a tail out to a few hundred.
  std::lognormal_distribution<double> spread(std::log(20'000.0), 0.6);
  std::vector<uint64_t> samples;
  LatencyHistogram histogram;
  for (int i = 0; i < 20'000; ++i) {
    auto v = static_cast<uint64_t>(spread(random));
    samples.push_back(v);
    histogram.record(v);
  }
  std::sort(samples.begin(), samples.end());
  EXPECT_EQ(histogram.count(), samples.size());
  EXPECT_EQ(histogram.min(), samples.front());
  EXPECT_EQ(histogram.max(), samples.back());
  EXPECT_EQ(histogram.quantile(1.0), samples.back());
  EXPECT_EQ(histogram.quantile(0.0), samples.front());
  for (double q : {0.5, 0.9, 0.99, 0.999}) {
    const auto exact = static_cast<double>(samples[static_cast<size_t>(std::ceil(q * samples.size())) - 1]);
    EXPECT_NEAR(static_cast<double>(histogram.quantile(q)), exact, exact / 256 + 1) << q;
  }
}

TEST(LatencyHistogram, SmallCountsAndMergesGiveTheSampleAtTheRank) {
  LatencyHistogram empty;
  EXPECT_EQ(empty.quantile(0.5), 0u);
  EXPECT_EQ(empty.max(), 0u);
  EXPECT_EQ(empty.min(), 0u);

  // Below 128 µs every value has its own bucket: quantiles are exact.
  LatencyHistogram a, b;
  for (uint64_t v : {5, 1, 9}) a.record(v);
  for (uint64_t v : {3, 7}) b.record(v);
  a.merge(b);
  a.merge(empty);
  EXPECT_EQ(a.count(), 5u);
  EXPECT_EQ(a.quantile(0.5), 5u);
  EXPECT_EQ(a.quantile(0.2), 1u);
  EXPECT_EQ(a.quantile(0.21), 3u);
  EXPECT_EQ(a.quantile(0.99), 9u);
  EXPECT_EQ(a.min(), 1u);
  EXPECT_EQ(a.max(), 9u);

  // One sample far past the range: every quantile is that sample.
  LatencyHistogram huge;
  huge.record(uint64_t{1} << 40);
  EXPECT_EQ(huge.quantile(0.5), uint64_t{1} << 40);
}

}  // namespace
}  // namespace kelo
