#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

// A systematic MDS Reed-Solomon erasure code over GF(2^16): the shards of a block are the values
// of one polynomial at distinct points, data shards unchanged, so any k of the k + m shards
// rebuild the data. Each shard is a string of 16-bit symbols; within every 64-byte chunk the
// 32 low bytes come first, then the 32 high bytes, and a shorter tail of t bytes holds t/2 low
// bytes, then t/2 high bytes.
namespace kk_link_media::fec {

// Where the shards of a (k, m) block sit among the n evaluation points. With pk and pm the
// powers of two at or above k and m:
//  - high-rate form (pk > pm, or pk == pm and k <= m): parity at points 0..m-1, data at
//    pm..pm+k-1, the polynomial of degree below n - pm, points from pm + k on are zero;
//  - low-rate form: data at 0..k-1, points k..pk-1 zero, parity at pk..pk+m-1, the polynomial
//    of degree below pk.
struct CodeShape {
  size_t k = 0, m = 0, pk = 0, pm = 0, n = 0;
  bool highRate = false;

  size_t dataPoint(size_t i) const { return highRate ? pm + i : i; }
  size_t parityPoint(size_t j) const { return highRate ? j : pk + j; }
  // Points whose value is zero by construction: neither sent nor ever missing.
  bool zeroPoint(size_t x) const { return highRate ? x >= pm + k : (x >= k && x < pk); }

  // None for a pair the code cannot serve: k or m 0, or min(pk, pm) + max(k, m) > 65536.
  static std::optional<CodeShape> of(size_t k, size_t m);
};

// Symbol buffers of one block: `count` slots of a whole number of 64-byte chunks, zero-filled,
// 64-byte aligned.
class SlotBuffer {
 public:
  SlotBuffer(size_t count, size_t shardSize);
  uint8_t* const* slots() { return pointers_.data(); }
  uint8_t* slot(size_t i) { return pointers_[i]; }
  size_t stride() const { return stride_; }
  // Copies a shard in (turning its tail into chunk layout) or out.
  void load(size_t i, std::span<const uint8_t> shard);
  std::vector<uint8_t> store(size_t i) const;

 private:
  struct Free {
    void operator()(uint8_t* p) const;
  };
  size_t shardSize_;
  size_t stride_;
  std::unique_ptr<uint8_t, Free> memory_;
  std::vector<uint8_t*> pointers_;
};

class ErasureEncoder {
 public:
  // None for an unsupported (k, m) or an odd or zero shard size.
  static std::optional<ErasureEncoder> create(size_t k, size_t m, size_t shardSize);

  // Takes the next data shard in index order; false for a shard of another size or one too many.
  bool add(std::span<const uint8_t> data);
  // The m parity shards in order, or none before all k data shards were given. Encoding works
  // in place, so it runs once.
  std::optional<std::vector<std::vector<uint8_t>>> encode();

 private:
  ErasureEncoder(const CodeShape& shape, size_t shardSize);
  CodeShape shape_;
  size_t shardSize_;
  size_t added_ = 0;
  bool encoded_ = false;
  std::unique_ptr<SlotBuffer> work_;
};

class ErasureDecoder {
 public:
  static std::optional<ErasureDecoder> create(size_t k, size_t m, size_t shardSize);

  // False for an index out of range or a shard of another size.
  bool addData(size_t index, std::span<const uint8_t> shard);
  bool addParity(size_t index, std::span<const uint8_t> shard);
  // The data shards that were not given, by index; none with fewer than k shards in all.
  // Decoding works in place on the given shards, so it runs once.
  std::optional<std::vector<std::pair<size_t, std::vector<uint8_t>>>> decode();

 private:
  ErasureDecoder(const CodeShape& shape, size_t shardSize);
  bool addAt(size_t point, std::span<const uint8_t> shard);
  CodeShape shape_;
  size_t shardSize_;
  std::vector<uint8_t> received_;  // by point
  bool decoded_ = false;
  std::unique_ptr<SlotBuffer> work_;
};

}  // namespace kk_link_media::fec
