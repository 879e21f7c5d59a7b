#include <gtest/gtest.h>

#include <cmath>

#include "link/media/fec/Fec.h"

namespace kk_link_media::fec {
namespace {

struct PlanCase {
  uint64_t len;
  uint64_t shard;
  std::vector<BlockPlan> expected;
};

TEST(FecPlanBlocks, WorkedPlans) {
  const PlanCase cases[] = {
      {2500, 1180, {{0, 2500, 3, 834}}},
      {37760, 1180, {{0, 37760, 32, 1180}}},
      {37761, 1180, {{0, 20060, 17, 1180}, {20060, 17701, 16, 1108}}},
      {1, 1180, {{0, 1, 1, 2}}},
      {24, 1180, {{0, 24, 1, 24}}},
      {1181, 1180, {{0, 1181, 2, 592}}},
      {33 * 1180, 1180, {{0, 17 * 1180, 17, 1180}, {17 * 1180, 16 * 1180, 16, 1180}}},
      {5, 3, {{0, 5, 3, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    auto plan = plan_blocks(c.len, c.shard);
    ASSERT_TRUE(plan);
    EXPECT_EQ(*plan, c.expected);
  }
}

TEST(FecPlanBlocks, RefusedPayloads) {
  EXPECT_FALSE(plan_blocks(0, 1180));
  EXPECT_FALSE(plan_blocks(100, 1));
  EXPECT_FALSE(plan_blocks(100, 0));
  EXPECT_FALSE(plan_blocks(9666561, 1180));
}

// Every plan covers the payload contiguously with blocks of at most 32 shards that differ by
// at most one shard, the larger first.
TEST(FecPlanBlocks, Invariants) {
  for (uint64_t len : {1000000ull, 9666560ull, 123457ull, 1180ull * 64 + 1}) {
    SCOPED_TRACE(len);
    auto plan = plan_blocks(len, 1180);
    ASSERT_TRUE(plan);
    uint64_t offset = 0;
    for (size_t i = 0; i < plan->size(); ++i) {
      const auto& b = (*plan)[i];
      EXPECT_EQ(b.offset, offset);
      EXPECT_GE(b.k, 1u);
      EXPECT_LE(b.k, 32u);
      EXPECT_EQ(b.shard_size % 2, 0u);
      if (i + 1 < plan->size()) {
        EXPECT_EQ(b.len, b.k * b.shard_size);
        EXPECT_GE(b.k, (*plan)[i + 1].k);
        EXPECT_LE(b.k, (*plan)[i + 1].k + 1);
      } else {
        EXPECT_LE(b.len, b.k * b.shard_size);
      }
      offset += b.len;
    }
    EXPECT_EQ(offset, len);
  }
}

TEST(FecPlanBlocks, KeyFrameOfOneMegabyte) {
  auto plan = plan_blocks(1000000, 1180);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->size(), 27u);
  for (size_t i = 0; i < 11; ++i) EXPECT_EQ((*plan)[i].k, 32u);
  for (size_t i = 11; i < 27; ++i) EXPECT_EQ((*plan)[i].k, 31u);
  EXPECT_EQ(plan->back().shard_size, 1160u);

  auto largest = plan_blocks(9666560, 1180);
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), 256u);
  for (const auto& b : *largest) EXPECT_EQ(b.k, 32u);
}

struct ParityRow {
  double loss;
  bool keyframe;
  std::vector<uint64_t> ks;
  std::vector<uint32_t> expected;
};

TEST(FecPolicyParity, WorkedTable) {
  const std::vector<uint64_t> ks = {1, 2, 4, 8, 16, 24, 32};
  const ParityRow rows[] = {
      {0, false, ks, {1, 1, 1, 1, 1, 2, 2}},
      {0.02, false, ks, {1, 1, 1, 2, 2, 3, 4}},
      {0.1, false, ks, {1, 2, 3, 4, 6, 8, 10}},
      {0.3, false, ks, {2, 4, 7, 10, 15, 20, 25}},
      {0.31, false, ks, {1, 1, 2, 4, 8, 12, 16}},
      {0, true, {1, 8, 32}, {1, 2, 5}},
      {0.1, true, {1, 8, 32}, {1, 4, 13}},
      {0, true, {20}, {3}},
  };
  const FecPolicy policy;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.ks.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "loss " << row.loss << " key " << row.keyframe
                                      << " k " << row.ks[i]);
      EXPECT_EQ(policy.parity(row.ks[i], row.loss, row.keyframe, false, false), row.expected[i]);
    }
  }
}

TEST(FecPolicyParity, SingleShardAndEdges) {
  const FecPolicy policy;
  EXPECT_EQ(policy.parity(1, 0, false, false, true), 0u);
  EXPECT_EQ(policy.parity(1, 0, true, false, true), 1u);
  EXPECT_EQ(policy.parity(1, 0, false, true, true), 1u);
  EXPECT_EQ(policy.parity(1, 0.1, false, false, true), 1u);
  // A recovery frame is raised to one parity shard only where no search runs.
  EXPECT_EQ(policy.parity(1, 0.005, false, true, false), 1u);
  // At exactly the threshold no search runs: the plain ratio decides.
  EXPECT_EQ(policy.parity(32, 0.005, false, false, false), 2u);
  // NaN counts as no loss.
  EXPECT_EQ(policy.parity(32, std::nan(""), false, false, false), 2u);
  EXPECT_EQ(policy.parity(32, -0.5, false, false, false), 2u);
  for (double loss : {0.0, 0.2, 0.3, 0.31, 0.9, 1.0})
    EXPECT_LE(policy.parity(32, loss, true, true, false), 32u);
  EXPECT_EQ(policy.parity(32, 0.9, true, false, false), 20u);
}

TEST(FecPolicyParity, RatioIsClamped) {
  const FecPolicy policy;
  EXPECT_DOUBLE_EQ(policy.ratio(0), 0.05);
  EXPECT_DOUBLE_EQ(policy.ratio(0.1), 0.3);
  EXPECT_DOUBLE_EQ(policy.ratio(0.5), 0.5);
  EXPECT_DOUBLE_EQ(policy.ratio(-1), 0.05);
  EXPECT_DOUBLE_EQ(policy.ratio(std::nan("")), 0.05);
}

}  // namespace
}  // namespace kk_link_media::fec
