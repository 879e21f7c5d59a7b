#include "link/media/Gf16.h"

#include <atomic>
#include <cstring>
#include <memory>

#include "link/media/Gf16Kernels.h"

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

inline uint16_t mulLog(const Tables& t, uint16_t a, uint16_t logC) {
  return a == 0 ? 0 : t.exp[addLog(t.log[a], logC)];
}

inline uint16_t symbolAt(const uint8_t* chunk, size_t j) {
  return uint16_t(chunk[j] | (chunk[j + 32] << 8));
}
inline void storeSymbol(uint8_t* chunk, size_t j, uint16_t v) {
  chunk[j] = uint8_t(v);
  chunk[j + 32] = uint8_t(v >> 8);
}

void portableMulAdd(uint8_t* dst, const uint8_t* src, uint16_t logC, size_t bytes) {
  const Tables& t = tables();
  for (size_t at = 0; at < bytes; at += kChunk)
    for (size_t j = 0; j < 32; ++j)
      storeSymbol(dst + at, j, symbolAt(dst + at, j) ^ mulLog(t, symbolAt(src + at, j), logC));
}

void portableMul(uint8_t* dst, const uint8_t* src, uint16_t logC, size_t bytes) {
  const Tables& t = tables();
  for (size_t at = 0; at < bytes; at += kChunk)
    for (size_t j = 0; j < 32; ++j) storeSymbol(dst + at, j, mulLog(t, symbolAt(src + at, j), logC));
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

void portableFft(uint8_t* x, uint8_t* y, uint16_t logC, size_t bytes) {
  portableMulAdd(x, y, logC, bytes);
  portableXor(y, x, bytes);
}

void portableIfft(uint8_t* x, uint8_t* y, uint16_t logC, size_t bytes) {
  portableXor(y, x, bytes);
  portableMulAdd(x, y, logC, bytes);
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

NibbleTables nibbleTables(uint16_t logC) {
  const auto& t = detail::tables();
  NibbleTables n;
  for (uint32_t p = 0; p < 4; ++p) {
    for (uint32_t v = 0; v < 16; ++v) {
      const uint16_t a = uint16_t(v << (4 * p));
      const uint16_t prod = a == 0 ? 0 : t.exp[addLog(t.log[a], logC)];
      n.lo[p][v] = uint8_t(prod);
      n.hi[p][v] = uint8_t(prod >> 8);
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
