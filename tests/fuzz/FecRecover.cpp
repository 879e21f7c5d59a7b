// The erasure code's recovery with any block shape and any set of present shards, as a peer's
// parity datagrams could describe them: it rebuilds exactly the data that was encoded, or says
// it cannot, and never reads or writes past a shard.
//   byte 0: k - 1 (1…32), byte 1: m (0…32), byte 2: shard size / 2 (1…128)
//   then one byte per shard: its lowest bit says whether that shard arrived
//   the rest seeds the data bytes; a shard whose second bit is set arrives one byte short
#include "Promise.h"
#include "link/media/fec/Fec.h"

#include <cstdlib>
#include <optional>
#include <vector>

using namespace kk_link_media;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  size_t k = data[0] % 32 + 1, m = data[1] % 33, shardSize = (data[2] % 128 + 1) * 2;
  size_t at = 3;
  std::vector<uint8_t> flags(k + m, 1);
  for (size_t i = 0; i < k + m && at < size; ++i) flags[i] = data[at++];
  std::vector<fec::Shard> shards(k, fec::Shard(shardSize));
  for (size_t i = 0; i < k; ++i)
    for (size_t b = 0; b < shardSize; ++b) shards[i][b] = at < size ? data[at++] : uint8_t(i * 31 + b);

  std::vector<fec::Shard> parity = fec::encode_parity(std::span<const fec::Shard>(shards), k, m);
  if (m == 0) return 0;
  check(parity.size() == m);
  std::vector<std::optional<fec::Shard>> received(k + m);
  size_t present = 0;
  bool shortShard = false;
  for (size_t i = 0; i < k + m; ++i) {
    if (!(flags[i] & 1)) continue;
    fec::Shard s = i < k ? shards[i] : parity[i - k];
    if (flags[i] & 2) {
      s.pop_back();
      shortShard = true;
    }
    received[i] = std::move(s);
    ++present;
  }
  auto rebuilt = fec::recover(k, m, std::span<const std::optional<fec::Shard>>(received));
  if (rebuilt) {
    // Data shards that arrived come back as they arrived; the missing ones exactly as encoded,
    // which no shard of the wrong size can give.
    check(rebuilt->size() == k);
    bool missing = false;
    for (size_t i = 0; i < k; ++i) {
      if (received[i]) {
        check((*rebuilt)[i] == *received[i]);
      } else {
        missing = true;
        check((*rebuilt)[i] == shards[i]);
      }
    }
    check(!(missing && shortShard));
  } else if (!shortShard) {
    // With every shard of equal size, k present shards always rebuild the block.
    check(present < k);
  }
  return 0;
}
