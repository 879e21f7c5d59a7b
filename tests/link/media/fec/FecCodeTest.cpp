#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "link/media/fec/Fec.h"
#include "link/media/fec/Gf16.h"
#include "link/media/fec/ReedSolomon.h"

namespace kk_link_media::fec {
namespace {

std::vector<Shard> randomShards(size_t count, size_t size, std::mt19937& rng) {
  std::vector<Shard> shards(count, Shard(size));
  for (auto& s : shards)
    for (auto& b : s) b = uint8_t(rng());
  return shards;
}

std::vector<std::optional<Shard>> withErasures(const std::vector<Shard>& data,
                                               const std::vector<Shard>& parity,
                                               const std::vector<bool>& lost) {
  std::vector<std::optional<Shard>> all;
  for (const auto& s : data) all.emplace_back(s);
  for (const auto& s : parity) all.emplace_back(s);
  for (size_t i = 0; i < lost.size(); ++i)
    if (lost[i]) all[i].reset();
  return all;
}

struct ShapeCase {
  size_t k, m;
  bool highRate;
  size_t n;
};

TEST(FecCodeShape, RateFormFollowsThePowersOfTwo) {
  const ShapeCase cases[] = {
      {1, 1, true, 2},    {2, 2, true, 4},   {3, 4, true, 8},   {4, 3, false, 8},
      {32, 16, true, 64}, {31, 10, true, 64}, {16, 32, false, 64}, {1, 32, false, 64},
      {32, 1, true, 64},  {32, 32, true, 64}, {17, 32, true, 64}, {32, 17, false, 64},
      {5, 8, true, 16},   {8, 5, false, 16},  {2, 1, true, 4},   {1, 2, false, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.k << "+" << c.m);
    auto shape = CodeShape::of(c.k, c.m);
    ASSERT_TRUE(shape);
    EXPECT_EQ(shape->highRate, c.highRate);
    EXPECT_EQ(shape->n, c.n);
  }
  EXPECT_FALSE(CodeShape::of(0, 4));
  EXPECT_FALSE(CodeShape::of(4, 0));
  EXPECT_TRUE(CodeShape::of(65535, 1));
  EXPECT_FALSE(CodeShape::of(65536, 1));
  EXPECT_TRUE(CodeShape::of(32768, 32768));
  EXPECT_FALSE(CodeShape::of(32769, 32768));
}

// The parity from the transforms equals the one read straight off the code's definition: the
// polynomial through the data points and the zero points, evaluated by Lagrange interpolation
// at the parity points, symbol by symbol in the shard layout.
uint16_t lagrange(const std::vector<std::pair<uint16_t, uint16_t>>& known, uint16_t at) {
  uint16_t sum = 0;
  for (size_t i = 0; i < known.size(); ++i) {
    uint16_t num = 1, den = 1;
    for (size_t j = 0; j < known.size(); ++j) {
      if (j == i) continue;
      num = gf16::mul(num, at ^ known[j].first);
      den = gf16::mul(den, known[i].first ^ known[j].first);
    }
    sum ^= gf16::mul(known[i].second, gf16::mul(num, gf16::inv(den)));
  }
  return sum;
}

// Where symbol s of a shard of `size` bytes keeps its low and high byte.
std::pair<size_t, size_t> symbolBytes(size_t size, size_t s) {
  const size_t full = size / 64 * 64;
  const size_t at = s * 2;
  if (at < full) return {s / 32 * 64 + s % 32, s / 32 * 64 + 32 + s % 32};
  const size_t half = (size - full) / 2, j = (at - full) / 2;
  return {full + j, full + half + j};
}

TEST(FecCode, ParityMatchesTheDefinitionInBothRateForms) {
  std::mt19937 rng(5);
  const std::pair<size_t, size_t> pairs[] = {{3, 2}, {4, 3}, {2, 5}, {5, 8}, {8, 5}, {6, 6}};
  for (auto [k, m] : pairs) {
    for (size_t size : {2, 6, 64, 70, 130}) {
      SCOPED_TRACE(testing::Message() << k << "+" << m << " size " << size);
      const auto shape = *CodeShape::of(k, m);
      const auto data = randomShards(k, size, rng);
      const auto parity = encode_parity(data, k, m);
      ASSERT_EQ(parity.size(), m);
      for (size_t s = 0; s < size / 2; ++s) {
        const auto [lo, hi] = symbolBytes(size, s);
        std::vector<std::pair<uint16_t, uint16_t>> known;
        for (size_t i = 0; i < k; ++i)
          known.emplace_back(uint16_t(shape.dataPoint(i)), uint16_t(data[i][lo] | data[i][hi] << 8));
        for (size_t x = 0; x < shape.n; ++x)
          if (shape.zeroPoint(x)) known.emplace_back(uint16_t(x), 0);
        for (size_t j = 0; j < m; ++j) {
          const uint16_t expected = lagrange(known, uint16_t(shape.parityPoint(j)));
          ASSERT_EQ(parity[j][lo] | parity[j][hi] << 8, expected) << "symbol " << s << " parity " << j;
        }
      }
    }
  }
}

// Pins the parity bytes that cross the wire.
TEST(FecCode, KnownParityBytes) {
  std::vector<Shard> data = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}};
  const auto parity = encode_parity(data, 3, 2);
  ASSERT_EQ(parity.size(), 2u);
  EXPECT_EQ(parity[0], (Shard{188, 63, 11, 12}));
  EXPECT_EQ(parity[1], (Shard{177, 49, 4, 12}));
}

TEST(FecCode, EveryErasurePatternOfSmallBlocks) {
  std::mt19937 rng(9);
  for (size_t k = 1; k <= 6; ++k) {
    for (size_t m = 1; m <= 6; ++m) {
      const size_t total = k + m;
      const auto data = randomShards(k, 66, rng);
      const auto parity = encode_parity(data, k, m);
      ASSERT_EQ(parity.size(), m);
      for (uint32_t mask = 0; mask < (1u << total); ++mask) {
        std::vector<bool> lost(total);
        size_t lostCount = 0;
        for (size_t i = 0; i < total; ++i) lostCount += lost[i] = mask >> i & 1;
        auto got = recover(k, m, withErasures(data, parity, lost));
        if (lostCount <= m) {
          ASSERT_TRUE(got) << k << "+" << m << " mask " << mask;
          ASSERT_EQ(*got, data) << k << "+" << m << " mask " << mask;
        } else {
          ASSERT_FALSE(got) << k << "+" << m << " mask " << mask;
        }
      }
    }
  }
}

TEST(FecCode, RandomErasuresUpToFullBlocks) {
  std::mt19937 rng(13);
  const std::pair<size_t, size_t> edges[] = {{32, 32}, {32, 16}, {31, 13}, {16, 32}, {1, 32},
                                             {32, 1}, {17, 17}, {2, 31}};
  for (int round = 0; round < 400; ++round) {
    const bool edge = round < 80;
    const size_t k = edge ? edges[round % 8].first : rng() % 32 + 1;
    const size_t m = edge ? edges[round % 8].second : rng() % 32 + 1;
    const size_t size = 2 * (rng() % 700 + 1);
    SCOPED_TRACE(testing::Message() << k << "+" << m << " size " << size);
    const auto data = randomShards(k, size, rng);
    const auto parity = encode_parity(data, k, m);
    ASSERT_EQ(parity.size(), m);
    std::vector<size_t> order(k + m);
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    const size_t drop = rng() % (m + 1);
    std::vector<bool> lost(k + m);
    for (size_t i = 0; i < drop; ++i) lost[order[i]] = true;
    auto got = recover(k, m, withErasures(data, parity, lost));
    ASSERT_TRUE(got);
    ASSERT_EQ(*got, data);
    // One more loss than parity leaves too little.
    if (drop < k + m && drop == m) {
      lost[order[drop]] = true;
      EXPECT_FALSE(recover(k, m, withErasures(data, parity, lost)));
    }
  }
}

TEST(FecCode, SingleParityIsTheXorOfTheData) {
  std::mt19937 rng(17);
  for (size_t k : {1, 2, 3, 7, 32}) {
    const auto data = randomShards(k, 100, rng);
    Shard x(100, 0);
    for (const auto& s : data)
      for (size_t i = 0; i < x.size(); ++i) x[i] ^= s[i];
    const auto parity = encode_parity(data, k, 1);
    ASSERT_EQ(parity.size(), 1u);
    EXPECT_EQ(parity[0], x) << k;
  }
}

TEST(FecCode, OneDataShardIsCopied) {
  std::mt19937 rng(19);
  const auto data = randomShards(1, 1180, rng);
  for (size_t m : {1, 2, 5, 16, 32}) {
    const auto parity = encode_parity(data, 1, m);
    ASSERT_EQ(parity.size(), m);
    for (const auto& p : parity) EXPECT_EQ(p, data[0]) << m;
  }
}

TEST(FecCode, EveryKernelSetGivesTheSameBytes) {
  std::mt19937 rng(23);
  const auto data = randomShards(32, 1180, rng);
  std::vector<std::vector<Shard>> results;
  for (size_t set = 0; set < gf16::kernelCount(); ++set) {
    gf16::selectKernels(set);
    results.push_back(encode_parity(data, 32, 16));
    std::vector<bool> lost(48);
    for (size_t i = 0; i < 16; ++i) lost[i * 2] = true;
    auto got = recover(32, 16, withErasures(data, results.back(), lost));
    ASSERT_TRUE(got) << gf16::kernelsAt(set).name;
    EXPECT_EQ(*got, data) << gf16::kernelsAt(set).name;
  }
  gf16::selectKernels(gf16::kernelCount() - 1);
  for (const auto& r : results) EXPECT_EQ(r, results.front());
}

TEST(FecEncodeParity, Refusals) {
  std::mt19937 rng(29);
  const auto data = randomShards(4, 10, rng);
  EXPECT_TRUE(encode_parity(data, 4, 0).empty());
  EXPECT_TRUE(encode_parity(std::vector<Shard>{}, 0, 2).empty());
  EXPECT_TRUE(encode_parity(data, 3, 2).empty());  // k disagrees with the shards
  auto odd = randomShards(4, 9, rng);
  EXPECT_TRUE(encode_parity(odd, 4, 2).empty());
  std::vector<Shard> empty(2);
  EXPECT_TRUE(encode_parity(empty, 2, 2).empty());
  auto unequal = data;
  unequal[2].resize(12);
  EXPECT_TRUE(encode_parity(unequal, 4, 2).empty());
}

TEST(FecRecover, ShortcutsAndRefusals) {
  std::mt19937 rng(31);
  const auto data = randomShards(3, 10, rng);
  const auto parity = encode_parity(data, 3, 2);

  // All data present: returned as is, with no parity needed and no size check.
  std::vector<std::optional<Shard>> plain = {data[0], data[1], Shard{1, 2, 3}};
  auto got = recover(3, 0, plain);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[2], (Shard{1, 2, 3}));

  // Not k + m entries.
  auto shortList = withErasures(data, parity, {true, false, false, false, false});
  shortList.pop_back();
  EXPECT_FALSE(recover(3, 2, shortList));
  // A data shard missing and no parity present.
  EXPECT_FALSE(recover(3, 2, withErasures(data, parity, {false, true, false, true, true})));
  EXPECT_FALSE(recover(3, 0, std::vector<std::optional<Shard>>{data[0], std::nullopt, data[2]}));
  // A data shard of another size than the parity.
  auto bad = withErasures(data, parity, {true, false, false, false, false});
  bad[1]->push_back(0);
  EXPECT_FALSE(recover(3, 2, bad));
  // A parity shard of no bytes.
  auto noBytes = withErasures(data, parity, {true, false, false, false, false});
  noBytes[3]->clear();
  EXPECT_FALSE(recover(3, 2, noBytes));
  // An odd parity size.
  auto oddParity = withErasures(data, parity, {true, false, false, false, false});
  oddParity[3]->pop_back();
  EXPECT_FALSE(recover(3, 2, oddParity));
}

// What the sender does: a payload planned, zero-filled and protected, some shards dropped, and
// the receiver's rebuilt data shards hold the payload again.
TEST(FecRecover, RebuildsAPlannedFrame) {
  std::mt19937 rng(37);
  Shard payload(37761);
  for (auto& b : payload) b = uint8_t(rng());
  const auto plan = plan_blocks(payload.size(), 1180);
  ASSERT_TRUE(plan);
  const FecPolicy policy;
  Shard rebuilt;
  for (const auto& block : *plan) {
    std::vector<Shard> data(block.k, Shard(block.shard_size, 0));
    for (uint64_t i = 0; i < block.k; ++i) {
      const uint64_t from = block.offset + i * block.shard_size;
      const uint64_t to = std::min(block.offset + block.len, from + block.shard_size);
      if (from < to) std::copy(payload.begin() + from, payload.begin() + to, data[i].begin());
    }
    const uint32_t m = policy.parity(block.k, 0.1, true, false, false);
    const auto parity = encode_parity(data, block.k, m);
    ASSERT_EQ(parity.size(), m);
    std::vector<bool> lost(block.k + m);
    for (uint32_t i = 0; i < m; ++i) lost[(i * 7) % block.k] = true;
    auto got = recover(block.k, m, withErasures(data, parity, lost));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, data);
    for (const auto& s : *got) rebuilt.insert(rebuilt.end(), s.begin(), s.end());
    rebuilt.resize(block.offset + block.len);
  }
  EXPECT_EQ(rebuilt, payload);
}

}  // namespace
}  // namespace kk_link_media::fec

namespace kk_link_media::fec {
namespace {

TEST(ErasureCoder, SetUpAndUseRefusals) {
  EXPECT_FALSE(ErasureEncoder::create(4, 2, 0));
  EXPECT_FALSE(ErasureEncoder::create(4, 2, 7));
  EXPECT_FALSE(ErasureEncoder::create(0, 2, 8));
  EXPECT_FALSE(ErasureDecoder::create(4, 0, 8));

  auto encoder = ErasureEncoder::create(2, 2, 4);
  ASSERT_TRUE(encoder);
  EXPECT_FALSE(encoder->add(Shard(6)));
  EXPECT_TRUE(encoder->add(Shard{1, 2, 3, 4}));
  EXPECT_FALSE(encoder->encode());  // one data shard short
  EXPECT_TRUE(encoder->add(Shard{5, 6, 7, 8}));
  EXPECT_FALSE(encoder->add(Shard{5, 6, 7, 8}));
  auto parity = encoder->encode();
  ASSERT_TRUE(parity);
  EXPECT_FALSE(encoder->encode());

  auto decoder = ErasureDecoder::create(2, 2, 4);
  ASSERT_TRUE(decoder);
  EXPECT_FALSE(decoder->addData(2, Shard{1, 2, 3, 4}));
  EXPECT_FALSE(decoder->addParity(2, (*parity)[0]));
  EXPECT_FALSE(decoder->addParity(0, Shard(2)));
  EXPECT_TRUE(decoder->addParity(1, (*parity)[1]));
  EXPECT_FALSE(decoder->decode());  // one shard of two
  EXPECT_TRUE(decoder->addParity(0, (*parity)[0]));
  auto rebuilt = decoder->decode();
  ASSERT_TRUE(rebuilt);
  ASSERT_EQ(rebuilt->size(), 2u);
  EXPECT_EQ((*rebuilt)[0], (std::pair<size_t, Shard>{0, Shard{1, 2, 3, 4}}));
  EXPECT_EQ((*rebuilt)[1], (std::pair<size_t, Shard>{1, Shard{5, 6, 7, 8}}));
}

}  // namespace
}  // namespace kk_link_media::fec
