#include "server/video/encode/I420Picture.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kelo {

namespace {

// BT.709 in limited range (Y 16...235, Cb and Cr 16...240), in units of 2^-15. The chroma rows
// each sum to zero so that grey stays exactly at 128.
constexpr int shift = 15;
constexpr int yR = 5983, yG = 20127, yB = 2032;
constexpr int uR = -3298, uG = -11094, uB = 14392;
constexpr int vR = 14392, vG = -13072, vB = -1320;
constexpr int yBias = (16 << shift) + (1 << (shift - 1));
// Chroma is taken from the sum of a 2x2 block, so two more bits come off.
constexpr int cBias = (128 << (shift + 2)) + (1 << (shift + 1));

inline uint8_t luma(const uint8_t* p) {
  return static_cast<uint8_t>((yB * p[0] + yG * p[1] + yR * p[2] + yBias) >> shift);
}

// One pair of output rows from two source rows, for columns [from, to) of pixel pairs; the
// odd last column of an odd-width picture is handled by the caller.
void convertPairsPortable(const uint8_t* row0, const uint8_t* row1, uint8_t* y0, uint8_t* y1,
                          uint8_t* u, uint8_t* v, int from, int to) {
  for (int x = from; x < to; ++x) {
    const uint8_t* a = row0 + 8 * x;
    const uint8_t* b = row1 + 8 * x;
    y0[2 * x] = luma(a);
    y0[2 * x + 1] = luma(a + 4);
    y1[2 * x] = luma(b);
    y1[2 * x + 1] = luma(b + 4);
    int sb = a[0] + a[4] + b[0] + b[4];
    int sg = a[1] + a[5] + b[1] + b[5];
    int sr = a[2] + a[6] + b[2] + b[6];
    u[x] = static_cast<uint8_t>((uB * sb + uG * sg + uR * sr + cBias) >> (shift + 2));
    v[x] = static_cast<uint8_t>((vB * sb + vG * sg + vR * sr + cBias) >> (shift + 2));
  }
}

#if defined(__x86_64__)

#define KELO_AVX2 __attribute__((target("avx2")))

// After the packs below each 128-bit lane holds its own results; this puts the 32-bit groups
// back in pixel order.
KELO_AVX2 inline __m256i laneOrder() { return _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7); }

// Luma of 16 pixels (64 bytes at p), as 16 bytes in pixel order. The bytes are widened to 16
// bits so that the products keep all 15 coefficient bits, exactly as the portable path does.
KELO_AVX2 inline __m128i luma16(const uint8_t* p) {
  const __m256i coef = _mm256_setr_epi16(yB, yG, yR, 0, yB, yG, yR, 0, yB, yG, yR, 0, yB, yG, yR, 0);
  const __m256i round = _mm256_set1_epi32(yBias);
  const __m256i zero = _mm256_setzero_si256();
  __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  // Per lane, lo holds the lane's pixels 0,1 and hi its pixels 2,3; madd leaves B+G and R
  // products per pixel, hadd joins them.
  __m256i aLo = _mm256_madd_epi16(_mm256_unpacklo_epi8(a, zero), coef);
  __m256i aHi = _mm256_madd_epi16(_mm256_unpackhi_epi8(a, zero), coef);
  __m256i bLo = _mm256_madd_epi16(_mm256_unpacklo_epi8(b, zero), coef);
  __m256i bHi = _mm256_madd_epi16(_mm256_unpackhi_epi8(b, zero), coef);
  // One sum per pixel: sa lane 0 = pixels 0-3, lane 1 = 4-7; sb the same for 8-15.
  __m256i sa = _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(aLo, aHi), round), shift);
  __m256i sb = _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(bLo, bHi), round), shift);
  // Bytes per lane: lane 0 = 0-3, 8-11; lane 1 = 4-7, 12-15.
  __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(sa, sb), zero);
  return _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(bytes, laneOrder()));
}

// Cb or Cr of eight 2x2 blocks from their B,G,R,A sums: q0 holds blocks 0,1 | 2,3 and q1
// blocks 4,5 | 6,7 (lane 0 | lane 1). Eight bytes in block order.
KELO_AVX2 inline uint64_t chroma8(__m256i q0, __m256i q1, __m256i coef) {
  const __m256i round = _mm256_set1_epi32(cBias);
  const __m256i zero = _mm256_setzero_si256();
  // Lane 0: blocks 0,1,4,5; lane 1: blocks 2,3,6,7.
  __m256i s = _mm256_hadd_epi32(_mm256_madd_epi16(q0, coef), _mm256_madd_epi16(q1, coef));
  s = _mm256_srai_epi32(_mm256_add_epi32(s, round), shift + 2);
  __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(s, zero), zero);
  auto lo = static_cast<uint32_t>(_mm256_extract_epi32(bytes, 0));
  auto hi = static_cast<uint32_t>(_mm256_extract_epi32(bytes, 4));
  return (lo & 0xFFFF) | (uint64_t{hi & 0xFFFF} << 16) | (uint64_t{lo >> 16} << 32) |
         (uint64_t{hi >> 16} << 48);
}

// The B,G,R,A sums (16-bit) of the four 2x2 blocks in eight pixels of two rows: blocks 0,1 in
// lane 0 and 2,3 in lane 1.
KELO_AVX2 inline __m256i pairSums(const uint8_t* a, const uint8_t* b) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i ra = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
  __m256i rb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
  // Per lane: lo = pixels 0,1 of the lane, hi = pixels 2,3, each summed over both rows.
  __m256i lo = _mm256_add_epi16(_mm256_unpacklo_epi8(ra, zero), _mm256_unpacklo_epi8(rb, zero));
  __m256i hi = _mm256_add_epi16(_mm256_unpackhi_epi8(ra, zero), _mm256_unpackhi_epi8(rb, zero));
  // The second pixel of each pair (the upper 64 bits) onto the first.
  lo = _mm256_add_epi16(lo, _mm256_srli_si256(lo, 8));
  hi = _mm256_add_epi16(hi, _mm256_srli_si256(hi, 8));
  return _mm256_unpacklo_epi64(lo, hi);
}

// Eight pixel pairs (16 pixels of each row) per step; returns the pairs done.
KELO_AVX2 int convertPairsAVX2(const uint8_t* row0, const uint8_t* row1, uint8_t* y0, uint8_t* y1,
                               uint8_t* u, uint8_t* v, int pairs) {
  const __m256i uCoef = _mm256_setr_epi16(uB, uG, uR, 0, uB, uG, uR, 0, uB, uG, uR, 0, uB, uG, uR, 0);
  const __m256i vCoef = _mm256_setr_epi16(vB, vG, vR, 0, vB, vG, vR, 0, vB, vG, vR, 0, vB, vG, vR, 0);
  int x = 0;
  for (; x + 8 <= pairs; x += 8) {
    const uint8_t* a = row0 + 8 * x;
    const uint8_t* b = row1 + 8 * x;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + 2 * x), luma16(a));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + 2 * x), luma16(b));
    __m256i q0 = pairSums(a, b);
    __m256i q1 = pairSums(a + 32, b + 32);
    uint64_t us = chroma8(q0, q1, uCoef);
    uint64_t vs = chroma8(q0, q1, vCoef);
    std::memcpy(u + x, &us, 8);
    std::memcpy(v + x, &vs, 8);
  }
  return x;
}

bool haveAVX2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

#endif

}  // namespace

I420Picture::I420Picture(int width, int height, int minimumSide)
    : width_(width),
      height_(height),
      codedWidth_(std::max((width + 1) & ~1, (minimumSide + 1) & ~1)),
      codedHeight_(std::max((height + 1) & ~1, (minimumSide + 1) & ~1)) {
  size_t lumaSize = static_cast<size_t>(codedWidth_) * codedHeight_;
  planes_[0].resize(lumaSize);
  planes_[1].resize(lumaSize / 4);
  planes_[2].resize(lumaSize / 4);
}

namespace {

// Repeats the last of `filledWidth` columns to the stride and the last of `filledRows` rows
// down to `rows`.
void extendPlane(uint8_t* plane, int stride, int filledWidth, int filledRows, int rows) {
  for (int row = 0; row < filledRows; ++row) {
    uint8_t* line = plane + static_cast<size_t>(row) * stride;
    std::fill(line + filledWidth, line + stride, line[filledWidth - 1]);
  }
  const uint8_t* last = plane + static_cast<size_t>(filledRows - 1) * stride;
  for (int row = filledRows; row < rows; ++row)
    std::copy_n(last, stride, plane + static_cast<size_t>(row) * stride);
}

template <typename Pairs>
void convert(I420Picture& picture, const uint8_t* bgra, size_t bytesPerRow, Pairs pairsFast) {
  int width = picture.width();
  int height = picture.height();
  int pairs = width / 2;
  // An odd width's last pixel pairs with itself; so does an odd height's last row.
  uint8_t edge0[8];
  uint8_t edge1[8];
  int evenHeight = (height + 1) & ~1;
  for (int row = 0; row < evenHeight; row += 2) {
    const uint8_t* row0 = bgra + static_cast<size_t>(row) * bytesPerRow;
    const uint8_t* row1 = bgra + static_cast<size_t>(std::min(row + 1, height - 1)) * bytesPerRow;
    uint8_t* y0 = picture.plane(0) + static_cast<size_t>(row) * picture.stride(0);
    uint8_t* y1 = y0 + picture.stride(0);
    uint8_t* u = picture.plane(1) + static_cast<size_t>(row / 2) * picture.stride(1);
    uint8_t* v = picture.plane(2) + static_cast<size_t>(row / 2) * picture.stride(2);
    int done = pairsFast(row0, row1, y0, y1, u, v, pairs);
    convertPairsPortable(row0, row1, y0, y1, u, v, done, pairs);
    if (width % 2 == 1) {
      const uint8_t* last0 = row0 + 4 * (width - 1);
      const uint8_t* last1 = row1 + 4 * (width - 1);
      std::copy_n(last0, 4, edge0);
      std::copy_n(last0, 4, edge0 + 4);
      std::copy_n(last1, 4, edge1);
      std::copy_n(last1, 4, edge1 + 4);
      // Written as pair 0 of a one-pair row, offset to the last pair of the output.
      convertPairsPortable(edge0, edge1, y0 + 2 * pairs, y1 + 2 * pairs, u + pairs, v + pairs, 0, 1);
    }
  }
  if (picture.codedWidth() > ((width + 1) & ~1) || picture.codedHeight() > evenHeight) {
    for (int index = 0; index < 3; ++index) {
      int sub = index == 0 ? 1 : 2;
      extendPlane(picture.plane(index), picture.stride(index), ((width + 1) & ~1) / sub,
                  evenHeight / sub, picture.codedHeight() / sub);
    }
  }
}

}  // namespace

void I420Picture::fill(const uint8_t* bgra, size_t bytesPerRow) {
#if defined(__x86_64__)
  if (haveAVX2()) {
    convert(*this, bgra, bytesPerRow, convertPairsAVX2);
    return;
  }
#endif
  fillPortable(bgra, bytesPerRow);
}

void I420Picture::fillPortable(const uint8_t* bgra, size_t bytesPerRow) {
  convert(*this, bgra, bytesPerRow,
          [](const uint8_t*, const uint8_t*, uint8_t*, uint8_t*, uint8_t*, uint8_t*, int) { return 0; });
}

}  // namespace kelo
