// Nibble-table multiplication with byte shuffles: a symbol's product with a constant is the XOR
// of the products of its four nibbles, each looked up in a 16-entry table per result byte.
// Compiled per function for SSSE3 and AVX2 so the library needs no global instruction-set flag;
// gf16::kernels() picks a set only after asking the processor.
#include "link/media/fec/Gf16Kernels.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

namespace kk_link_media::fec::gf16::detail {

namespace {

// ---- SSSE3: 16 symbols per step (low bytes at p, high bytes at p + 32) ----

struct Tables128 {
  __m128i lo[4], hi[4];
};

__attribute__((target("ssse3"))) inline Tables128 load128(const NibbleTables& n) {
  Tables128 t;
  for (int p = 0; p < 4; ++p) {
    t.lo[p] = _mm_load_si128(reinterpret_cast<const __m128i*>(n.lo[p]));
    t.hi[p] = _mm_load_si128(reinterpret_cast<const __m128i*>(n.hi[p]));
  }
  return t;
}

__attribute__((target("ssse3"))) inline void mul128(const Tables128& t, __m128i lo, __m128i hi,
                                                    __m128i& outLo, __m128i& outHi) {
  const __m128i mask = _mm_set1_epi8(0x0F);
  const __m128i n0 = _mm_and_si128(lo, mask);
  const __m128i n1 = _mm_and_si128(_mm_srli_epi64(lo, 4), mask);
  const __m128i n2 = _mm_and_si128(hi, mask);
  const __m128i n3 = _mm_and_si128(_mm_srli_epi64(hi, 4), mask);
  outLo = _mm_xor_si128(
      _mm_xor_si128(_mm_shuffle_epi8(t.lo[0], n0), _mm_shuffle_epi8(t.lo[1], n1)),
      _mm_xor_si128(_mm_shuffle_epi8(t.lo[2], n2), _mm_shuffle_epi8(t.lo[3], n3)));
  outHi = _mm_xor_si128(
      _mm_xor_si128(_mm_shuffle_epi8(t.hi[0], n0), _mm_shuffle_epi8(t.hi[1], n1)),
      _mm_xor_si128(_mm_shuffle_epi8(t.hi[2], n2), _mm_shuffle_epi8(t.hi[3], n3)));
}

inline __m128i ld(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void st(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

__attribute__((target("ssse3"))) void ssse3MulAdd(uint8_t* dst, const uint8_t* src,
                                                  const NibbleTables& c, size_t bytes) {
  const Tables128 t = load128(c);
  for (size_t at = 0; at < bytes; at += kChunk) {
    for (size_t half = 0; half < 32; half += 16) {
      uint8_t* d = dst + at + half;
      const uint8_t* s = src + at + half;
      __m128i lo, hi;
      mul128(t, ld(s), ld(s + 32), lo, hi);
      st(d, _mm_xor_si128(ld(d), lo));
      st(d + 32, _mm_xor_si128(ld(d + 32), hi));
    }
  }
}

__attribute__((target("ssse3"))) void ssse3Mul(uint8_t* dst, const uint8_t* src, const NibbleTables& c,
                                               size_t bytes) {
  const Tables128 t = load128(c);
  for (size_t at = 0; at < bytes; at += kChunk) {
    for (size_t half = 0; half < 32; half += 16) {
      uint8_t* d = dst + at + half;
      const uint8_t* s = src + at + half;
      __m128i lo, hi;
      mul128(t, ld(s), ld(s + 32), lo, hi);
      st(d, lo);
      st(d + 32, hi);
    }
  }
}

__attribute__((target("ssse3"))) void ssse3Xor(uint8_t* dst, const uint8_t* src, size_t bytes) {
  for (size_t at = 0; at < bytes; at += 16) st(dst + at, _mm_xor_si128(ld(dst + at), ld(src + at)));
}

__attribute__((target("ssse3"))) void ssse3Fft(uint8_t* x, uint8_t* y, const NibbleTables& c,
                                               size_t bytes) {
  const Tables128 t = load128(c);
  for (size_t at = 0; at < bytes; at += kChunk) {
    for (size_t half = 0; half < 32; half += 16) {
      uint8_t* px = x + at + half;
      uint8_t* py = y + at + half;
      const __m128i yLo = ld(py), yHi = ld(py + 32);
      __m128i lo, hi;
      mul128(t, yLo, yHi, lo, hi);
      const __m128i xLo = _mm_xor_si128(ld(px), lo);
      const __m128i xHi = _mm_xor_si128(ld(px + 32), hi);
      st(px, xLo);
      st(px + 32, xHi);
      st(py, _mm_xor_si128(yLo, xLo));
      st(py + 32, _mm_xor_si128(yHi, xHi));
    }
  }
}

__attribute__((target("ssse3"))) void ssse3Ifft(uint8_t* x, uint8_t* y, const NibbleTables& c,
                                                size_t bytes) {
  const Tables128 t = load128(c);
  for (size_t at = 0; at < bytes; at += kChunk) {
    for (size_t half = 0; half < 32; half += 16) {
      uint8_t* px = x + at + half;
      uint8_t* py = y + at + half;
      const __m128i xLo = ld(px), xHi = ld(px + 32);
      const __m128i yLo = _mm_xor_si128(ld(py), xLo);
      const __m128i yHi = _mm_xor_si128(ld(py + 32), xHi);
      st(py, yLo);
      st(py + 32, yHi);
      __m128i lo, hi;
      mul128(t, yLo, yHi, lo, hi);
      st(px, _mm_xor_si128(xLo, lo));
      st(px + 32, _mm_xor_si128(xHi, hi));
    }
  }
}

// ---- AVX2: one whole chunk (32 symbols) per step ----

struct Tables256 {
  __m256i lo[4], hi[4];
};

__attribute__((target("avx2"))) inline Tables256 load256(const NibbleTables& n) {
  Tables256 t;
  for (int p = 0; p < 4; ++p) {
    t.lo[p] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(n.lo[p])));
    t.hi[p] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(n.hi[p])));
  }
  return t;
}

__attribute__((target("avx2"))) inline void mul256(const Tables256& t, __m256i lo, __m256i hi,
                                                   __m256i& outLo, __m256i& outHi) {
  const __m256i mask = _mm256_set1_epi8(0x0F);
  const __m256i n0 = _mm256_and_si256(lo, mask);
  const __m256i n1 = _mm256_and_si256(_mm256_srli_epi64(lo, 4), mask);
  const __m256i n2 = _mm256_and_si256(hi, mask);
  const __m256i n3 = _mm256_and_si256(_mm256_srli_epi64(hi, 4), mask);
  outLo = _mm256_xor_si256(
      _mm256_xor_si256(_mm256_shuffle_epi8(t.lo[0], n0), _mm256_shuffle_epi8(t.lo[1], n1)),
      _mm256_xor_si256(_mm256_shuffle_epi8(t.lo[2], n2), _mm256_shuffle_epi8(t.lo[3], n3)));
  outHi = _mm256_xor_si256(
      _mm256_xor_si256(_mm256_shuffle_epi8(t.hi[0], n0), _mm256_shuffle_epi8(t.hi[1], n1)),
      _mm256_xor_si256(_mm256_shuffle_epi8(t.hi[2], n2), _mm256_shuffle_epi8(t.hi[3], n3)));
}

__attribute__((target("avx2"))) inline __m256i ld2(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
__attribute__((target("avx2"))) inline void st2(uint8_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

__attribute__((target("avx2"))) void avx2MulAdd(uint8_t* dst, const uint8_t* src, const NibbleTables& c,
                                                size_t bytes) {
  const Tables256 t = load256(c);
  for (size_t at = 0; at < bytes; at += kChunk) {
    __m256i lo, hi;
    mul256(t, ld2(src + at), ld2(src + at + 32), lo, hi);
    st2(dst + at, _mm256_xor_si256(ld2(dst + at), lo));
    st2(dst + at + 32, _mm256_xor_si256(ld2(dst + at + 32), hi));
  }
}

__attribute__((target("avx2"))) void avx2Mul(uint8_t* dst, const uint8_t* src, const NibbleTables& c,
                                             size_t bytes) {
  const Tables256 t = load256(c);
  for (size_t at = 0; at < bytes; at += kChunk) {
    __m256i lo, hi;
    mul256(t, ld2(src + at), ld2(src + at + 32), lo, hi);
    st2(dst + at, lo);
    st2(dst + at + 32, hi);
  }
}

__attribute__((target("avx2"))) void avx2Xor(uint8_t* dst, const uint8_t* src, size_t bytes) {
  for (size_t at = 0; at < bytes; at += 32)
    st2(dst + at, _mm256_xor_si256(ld2(dst + at), ld2(src + at)));
}

__attribute__((target("avx2"))) void avx2Fft(uint8_t* x, uint8_t* y, const NibbleTables& c,
                                             size_t bytes) {
  const Tables256 t = load256(c);
  for (size_t at = 0; at < bytes; at += kChunk) {
    const __m256i yLo = ld2(y + at), yHi = ld2(y + at + 32);
    __m256i lo, hi;
    mul256(t, yLo, yHi, lo, hi);
    const __m256i xLo = _mm256_xor_si256(ld2(x + at), lo);
    const __m256i xHi = _mm256_xor_si256(ld2(x + at + 32), hi);
    st2(x + at, xLo);
    st2(x + at + 32, xHi);
    st2(y + at, _mm256_xor_si256(yLo, xLo));
    st2(y + at + 32, _mm256_xor_si256(yHi, xHi));
  }
}

__attribute__((target("avx2"))) void avx2Ifft(uint8_t* x, uint8_t* y, const NibbleTables& c,
                                              size_t bytes) {
  const Tables256 t = load256(c);
  for (size_t at = 0; at < bytes; at += kChunk) {
    const __m256i xLo = ld2(x + at), xHi = ld2(x + at + 32);
    const __m256i yLo = _mm256_xor_si256(ld2(y + at), xLo);
    const __m256i yHi = _mm256_xor_si256(ld2(y + at + 32), xHi);
    st2(y + at, yLo);
    st2(y + at + 32, yHi);
    __m256i lo, hi;
    mul256(t, yLo, yHi, lo, hi);
    st2(x + at, _mm256_xor_si256(xLo, lo));
    st2(x + at + 32, _mm256_xor_si256(xHi, hi));
  }
}

}  // namespace

const Kernels kSsse3 = {"ssse3", ssse3MulAdd, ssse3Mul, ssse3Xor, ssse3Fft, ssse3Ifft};
const Kernels kAvx2 = {"avx2", avx2MulAdd, avx2Mul, avx2Xor, avx2Fft, avx2Ifft};

}  // namespace kk_link_media::fec::gf16::detail

#endif
