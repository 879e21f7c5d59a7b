#include "link/media/fec/AdditiveFft.h"

#include <bit>
#include <memory>
#include <vector>

#include "link/media/fec/Gf16.h"

namespace kk_link_media::fec {

namespace {

// Counts of flagged positions before each index, so a sub-block's flags are one subtraction.
std::vector<uint32_t> prefixCounts(const uint8_t* flags, size_t count) {
  std::vector<uint32_t> prefix(count + 1, 0);
  for (size_t i = 0; i < count; ++i) prefix[i + 1] = prefix[i] + (flags[i] != 0);
  return prefix;
}

// The transforms of a block use skews below its point count, which is at most 128 here, so the
// tables of small skews are made once; a larger one is made when needed.
constexpr uint32_t kCachedSkews = 256;

const gf16::NibbleTables& skewTables(uint16_t skew, gf16::NibbleTables& scratch) {
  static const std::unique_ptr<gf16::NibbleTables[]> cache = [] {
    auto c = std::make_unique<gf16::NibbleTables[]>(kCachedSkews);
    for (uint32_t s = 1; s < kCachedSkews; ++s) c[s] = gf16::nibbleTables(gf16::log(uint16_t(s)));
    return c;
  }();
  if (skew < kCachedSkews) return cache[skew];
  scratch = gf16::nibbleTables(gf16::log(skew));
  return scratch;
}

}  // namespace

// On the sub-block of points base + V_(i+1), W_i is base >> i on its lower half and one more on
// its upper half, so f = f0 + W_i f1 splits into f0 + (base >> i) f1 and that plus f1.
void fft(uint8_t* const* slots, size_t count, size_t offset, size_t bytes, const uint8_t* needed) {
  const auto& k = gf16::kernels();
  std::vector<uint32_t> prefix;
  if (needed) prefix = prefixCounts(needed, count);
  for (size_t half = count / 2; half >= 1; half /= 2) {
    const unsigned layer = unsigned(std::countr_zero(half));
    for (size_t s = 0; s < count; s += 2 * half) {
      if (needed && prefix[s + 2 * half] == prefix[s]) continue;
      const uint16_t skew = uint16_t((offset + s) >> layer);
      if (skew == 0) {
        for (size_t j = 0; j < half; ++j) k.xorInto(slots[s + half + j], slots[s + j], bytes);
        continue;
      }
      gf16::NibbleTables scratch;
      const auto& tables = skewTables(skew, scratch);
      for (size_t j = 0; j < half; ++j) k.fftButterfly(slots[s + j], slots[s + half + j], tables, bytes);
    }
  }
}

void ifft(uint8_t* const* slots, size_t count, size_t offset, size_t bytes,
          const uint8_t* nonZero) {
  const auto& k = gf16::kernels();
  std::vector<uint32_t> prefix;
  if (nonZero) prefix = prefixCounts(nonZero, count);
  for (size_t half = 1; half < count; half *= 2) {
    const unsigned layer = unsigned(std::countr_zero(half));
    for (size_t s = 0; s < count; s += 2 * half) {
      if (nonZero && prefix[s + 2 * half] == prefix[s]) continue;
      const uint16_t skew = uint16_t((offset + s) >> layer);
      if (skew == 0) {
        for (size_t j = 0; j < half; ++j) k.xorInto(slots[s + half + j], slots[s + j], bytes);
        continue;
      }
      gf16::NibbleTables scratch;
      const auto& tables = skewTables(skew, scratch);
      for (size_t j = 0; j < half; ++j) k.ifftButterfly(slots[s + j], slots[s + half + j], tables, bytes);
    }
  }
}

}  // namespace kk_link_media::fec
