#include "link/media/fec/Gf16.h"

#include <atomic>
#include <cstring>
#include <memory>

#include "link/media/fec/Gf16Kernels.h"

namespace kk_link_media::fec::gf16 {

namespace detail {

namespace {

constexpr uint32_t kPolynomial = 0x1002D;

// The Cantor basis, each element written in the polynomial basis.
constexpr uint16_t kCantorBasis[16] = {
    0x0001, 0xACCA, 0x3C0E, 0x163E, 0xC582, 0xED2E, 0x914C, 0x4012,
    0x6C98, 0x10D8, 0x6A72, 0xB900, 0xFDB8, 0xFB34, 0xFF38, 0x991E,
};

std::unique_ptr<Tables> buildTables() {
  auto t = std::make_unique<Tables>();
  // Discrete logarithms of polynomial-basis values, by stepping through powers of x.
  auto polyLog = std::make_unique<uint16_t[]>(kOrder);
  uint32_t state = 1;
  for (uint32_t i = 0; i < kModulus; ++i) {
    polyLog[state] = uint16_t(i);
    state <<= 1;
    if (state & kOrder) state ^= kPolynomial;
  }
  // Cantor coordinates to polynomial basis, one basis element at a time.
  auto toPoly = std::make_unique<uint16_t[]>(kOrder);
  toPoly[0] = 0;
  for (uint32_t bit = 0; bit < 16; ++bit) {
    const uint32_t width = 1u << bit;
    for (uint32_t j = 0; j < width; ++j) toPoly[j + width] = toPoly[j] ^ kCantorBasis[bit];
  }
  t->log[0] = kModulus;
  for (uint32_t c = 1; c < kOrder; ++c) {
    t->log[c] = polyLog[toPoly[c]];
    t->exp[t->log[c]] = uint16_t(c);
  }
  t->exp[kModulus] = t->exp[0];
  return t;
}

void portableMulAdd(uint8_t* dst, const uint8_t* src, const NibbleTables& c, size_t bytes) {
  for (size_t at = 0; at < bytes; at += kChunk) {
    for (size_t j = 0; j < 32; ++j) {
      const uint8_t lo = src[at + j], hi = src[at + 32 + j];
      dst[at + j] ^= c.lo[0][lo & 15] ^ c.lo[1][lo >> 4] ^ c.lo[2][hi & 15] ^ c.lo[3][hi >> 4];
      dst[at + 32 + j] ^=
          c.hi[0][lo & 15] ^ c.hi[1][lo >> 4] ^ c.hi[2][hi & 15] ^ c.hi[3][hi >> 4];
    }
  }
}

void portableMul(uint8_t* dst, const uint8_t* src, const NibbleTables& c, size_t bytes) {
  for (size_t at = 0; at < bytes; at += kChunk) {
    for (size_t j = 0; j < 32; ++j) {
      const uint8_t lo = src[at + j], hi = src[at + 32 + j];
      dst[at + j] = c.lo[0][lo & 15] ^ c.lo[1][lo >> 4] ^ c.lo[2][hi & 15] ^ c.lo[3][hi >> 4];
      dst[at + 32 + j] = c.hi[0][lo & 15] ^ c.hi[1][lo >> 4] ^ c.hi[2][hi & 15] ^ c.hi[3][hi >> 4];
    }
  }
}

void portableXor(uint8_t* dst, const uint8_t* src, size_t bytes) {
  for (size_t i = 0; i < bytes; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, dst + i, 8);
    std::memcpy(&b, src + i, 8);
    a ^= b;
    std::memcpy(dst + i, &a, 8);
  }
}

void portableFft(uint8_t* x, uint8_t* y, const NibbleTables& c, size_t bytes) {
  portableMulAdd(x, y, c, bytes);
  portableXor(y, x, bytes);
}

void portableIfft(uint8_t* x, uint8_t* y, const NibbleTables& c, size_t bytes) {
  portableXor(y, x, bytes);
  portableMulAdd(x, y, c, bytes);
}

}  // namespace

const Tables& tables() {
  static const std::unique_ptr<Tables> t = buildTables();
  return *t;
}

const Kernels kPortable = {"portable", portableMulAdd, portableMul, portableXor, portableFft,
                           portableIfft};

}  // namespace detail

uint16_t log(uint16_t a) { return detail::tables().log[a]; }
uint16_t exp(uint32_t l) { return detail::tables().exp[l % kOrder]; }

uint16_t mul(uint16_t a, uint16_t b) {
  if (a == 0 || b == 0) return 0;
  const auto& t = detail::tables();
  return t.exp[addLog(t.log[a], t.log[b])];
}

uint16_t inv(uint16_t a) { return exp(negLog(log(a))); }

// Sixteen products with the coordinate bits, the other entries by linearity.
NibbleTables nibbleTables(uint16_t logC) {
  const auto& t = detail::tables();
  NibbleTables n;
  for (uint32_t p = 0; p < 4; ++p) {
    n.lo[p][0] = n.hi[p][0] = 0;
    for (uint32_t b = 0; b < 4; ++b) {
      const uint16_t prod = t.exp[addLog(t.log[uint16_t(1u << (4 * p + b))], logC)];
      const uint32_t v = 1u << b;
      for (uint32_t r = 0; r < v; ++r) {
        n.lo[p][v + r] = n.lo[p][r] ^ uint8_t(prod);
        n.hi[p][v + r] = n.hi[p][r] ^ uint8_t(prod >> 8);
      }
    }
  }
  return n;
}

namespace {

struct Available {
  const Kernels* sets[3];
  size_t count = 0;
};

const Available& available() {
  static const Available a = [] {
    Available r;
    r.sets[r.count++] = &detail::kPortable;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("ssse3")) r.sets[r.count++] = &detail::kSsse3;
    if (__builtin_cpu_supports("avx2")) r.sets[r.count++] = &detail::kAvx2;
#endif
    return r;
  }();
  return a;
}

std::atomic<const Kernels*>& selected() {
  static std::atomic<const Kernels*> s{available().sets[available().count - 1]};
  return s;
}

}  // namespace

const Kernels& kernels() { return *selected().load(std::memory_order_relaxed); }
size_t kernelCount() { return available().count; }
const Kernels& kernelsAt(size_t index) { return *available().sets[index]; }
void selectKernels(size_t index) {
  selected().store(available().sets[index], std::memory_order_relaxed);
}

}  // namespace kk_link_media::fec::gf16
