#include "link/media/fec/Fec.h"

#include <algorithm>
#include <cmath>

#include "link/media/fec/ReedSolomon.h"

namespace kk_link_media::fec {

namespace {

uint64_t ceilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

}  // namespace

std::optional<std::vector<BlockPlan>> plan_blocks(uint64_t len, uint64_t shard_size) {
  const uint64_t shard = shard_size & ~uint64_t{1};
  if (shard == 0 || len == 0) return std::nullopt;
  const uint64_t shards = ceilDiv(len, shard);
  if (shards > kMaxFrameShards) return std::nullopt;

  const uint64_t blocks = ceilDiv(shards, kMaxBlockShards);
  std::vector<BlockPlan> plan;
  plan.reserve(blocks);
  uint64_t offset = 0;
  uint64_t remainingShards = shards;
  for (uint64_t b = 0; b + 1 < blocks; ++b) {
    const uint64_t k = ceilDiv(remainingShards, blocks - b);
    plan.push_back({offset, k * shard, k, shard});
    remainingShards -= k;
    offset += k * shard;
  }
  const uint64_t rest = len - offset;
  const uint64_t k = ceilDiv(rest, shard);
  uint64_t size = ceilDiv(rest, k);
  size += size & 1;
  plan.push_back({offset, rest, k, std::min(shard, size)});
  return plan;
}

double FecPolicy::ratio(double loss) const {
  if (std::isnan(loss)) loss = 0;
  return std::clamp(base_ratio + loss_slope * std::max(loss, 0.0), min_ratio, max_ratio);
}

uint32_t FecPolicy::parity(uint64_t k, double loss, bool keyframe, bool recovery,
                           bool single_shard) const {
  if (single_shard && !keyframe && !recovery && loss <= 0) return 0;

  double r = ratio(loss);
  if (keyframe) r += key_extra;
  const uint64_t n = uint64_t(std::max(std::ceil(r * double(k) - 1e-9), 0.0));

  uint64_t result = n;
  if (loss > binomial_loss) {
    const uint64_t m0 = std::max<uint64_t>(n, 1);
    if (loss > 0.3 || n > 31) {
      result = m0;
    } else {
      const double p = loss;
      const double q = 1 - p;
      result = std::max<uint64_t>({n, 2 * k, 1});
      for (uint64_t m = m0; m < 2 * k;) {
        const uint64_t total = k + m;
        double term = std::pow(q, double(total));
        double rebuilt = term;
        for (uint64_t i = 1; i <= m; ++i) {
          term = term * p * double(total + 1 - i) / double(i) / std::max(q, 1e-12);
          rebuilt += term;
        }
        if (std::max(1 - rebuilt, 0.0) <= residual_target) {
          result = m;
          break;
        }
        if (++m >= kMaxBlockShards) {
          result = kMaxBlockShards;
          break;
        }
      }
    }
  } else if (keyframe || recovery) {
    result = std::max<uint64_t>(n, 1);
  }
  return uint32_t(std::min(result, kMaxBlockShards));
}

std::vector<Shard> encode_parity(std::span<const ShardView> data, size_t k, size_t m) {
  if (k == 0 || m == 0 || data.size() != k) return {};
  auto encoder = ErasureEncoder::create(k, m, data[0].size());
  if (!encoder) return {};
  for (const auto& shard : data)
    if (!encoder->add(shard)) return {};
  auto parity = encoder->encode();
  if (!parity) return {};
  return std::move(*parity);
}

std::vector<Shard> encode_parity(std::span<const Shard> data, size_t k, size_t m) {
  std::vector<ShardView> views(data.begin(), data.end());
  return encode_parity(std::span<const ShardView>(views), k, m);
}

std::optional<std::vector<Shard>> recover(size_t k, size_t m,
                                          std::span<const std::optional<Shard>> shards) {
  if (shards.size() != k + m) return std::nullopt;
  const auto data = shards.first(k);
  const auto parity = shards.subspan(k);
  const auto present = [](const std::optional<Shard>& s) { return s.has_value(); };
  if (std::all_of(data.begin(), data.end(), present)) {
    std::vector<Shard> out;
    out.reserve(k);
    for (const auto& s : data) out.push_back(*s);
    return out;
  }
  if (m == 0) return std::nullopt;
  const auto firstParity = std::find_if(parity.begin(), parity.end(), present);
  if (firstParity == parity.end()) return std::nullopt;
  auto decoder = ErasureDecoder::create(k, m, (*firstParity)->size());
  if (!decoder) return std::nullopt;
  for (size_t i = 0; i < k; ++i)
    if (data[i] && !decoder->addData(i, *data[i])) return std::nullopt;
  for (size_t j = 0; j < m; ++j)
    if (parity[j] && !decoder->addParity(j, *parity[j])) return std::nullopt;
  auto rebuilt = decoder->decode();
  if (!rebuilt) return std::nullopt;

  std::vector<std::optional<Shard>> out(data.begin(), data.end());
  for (auto& [index, shard] : *rebuilt) out[index] = std::move(shard);
  std::vector<Shard> result;
  result.reserve(k);
  for (auto& s : out) {
    if (!s) return std::nullopt;
    result.push_back(std::move(*s));
  }
  return result;
}

}  // namespace kk_link_media::fec
