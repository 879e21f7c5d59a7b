#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// Forward error correction of video frames: block planning, the parity policy, and the
// systematic Reed-Solomon erasure code over GF(2^16) that computes and uses the parity.
namespace kk_link_media::fec {

// Most data shards in one block; parity shards per block are also at most 32.
inline constexpr uint64_t kMaxBlockShards = 32;
// Most data shards in one frame payload (256 full blocks).
inline constexpr uint64_t kMaxFrameShards = 8192;

struct BlockPlan {
  uint64_t offset = 0;      // index of the block's first payload byte
  uint64_t len = 0;         // payload bytes in the block
  uint64_t k = 0;           // data shards, 1..32
  uint64_t shard_size = 0;  // bytes per shard, even

  bool operator==(const BlockPlan&) const = default;
};

// Cuts a payload of `len` bytes into blocks of at most 32 data shards of (even) `shard_size`
// bytes. None for an empty payload, a shard size under 2, or more than 8192 shards in all.
std::optional<std::vector<BlockPlan>> plan_blocks(uint64_t len, uint64_t shard_size);

struct FecPolicy {
  double base_ratio = 0.05;
  double loss_slope = 2.5;
  double min_ratio = 0.05;
  double max_ratio = 0.5;
  double key_extra = 0.1;
  double binomial_loss = 0.005;
  double residual_target = 0.01;

  // The parity ratio at a loss fraction, without the keyframe extra (NaN counts as 0).
  double ratio(double loss) const;

  // Parity shards, 0..32, for a block of k data shards at the measured loss fraction.
  uint32_t parity(uint64_t k, double loss, bool keyframe, bool recovery, bool single_shard) const;
};

using Shard = std::vector<uint8_t>;
using ShardView = std::span<const uint8_t>;

// The m parity shards (indices k..k+m-1) of k equal-size data shards, or an empty list when the
// code refuses: k or m 0 or out of range, a size that is odd or 0, shards of unequal size.
std::vector<Shard> encode_parity(std::span<const ShardView> data, size_t k, size_t m);
std::vector<Shard> encode_parity(std::span<const Shard> data, size_t k, size_t m);

// The k data shards of a block from the k + m received-or-absent shards indexed by shard
// index, or none when they cannot be rebuilt (yet).
std::optional<std::vector<Shard>> recover(size_t k, size_t m,
                                          std::span<const std::optional<Shard>> shards);

}  // namespace kk_link_media::fec
