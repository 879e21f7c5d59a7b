#include "link/media/AdditiveFft.h"

#include <bit>
#include <vector>

#include "link/media/Gf16.h"

namespace kk_link_media::fec {

namespace {

// Counts of flagged positions before each index, so a sub-block's flags are one subtraction.
std::vector<uint32_t> prefixCounts(const uint8_t* flags, size_t count) {
  std::vector<uint32_t> prefix(count + 1, 0);
  for (size_t i = 0; i < count; ++i) prefix[i + 1] = prefix[i] + (flags[i] != 0);
  return prefix;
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
      for (size_t j = 0; j < half; ++j) {
        uint8_t* x = slots[s + j];
        uint8_t* y = slots[s + half + j];
        if (skew == 0) {
          k.xorInto(y, x, bytes);
        } else {
          k.fftButterfly(x, y, gf16::log(skew), bytes);
        }
      }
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
      for (size_t j = 0; j < half; ++j) {
        uint8_t* x = slots[s + j];
        uint8_t* y = slots[s + half + j];
        if (skew == 0) {
          k.xorInto(y, x, bytes);
        } else {
          k.ifftButterfly(x, y, gf16::log(skew), bytes);
        }
      }
    }
  }
}

}  // namespace kk_link_media::fec
