#pragma once

#include <cstddef>
#include <cstdint>

// GF(2^16) with the field polynomial x^16 + x^5 + x^3 + x^2 + 1, every element written in
// coordinates of a Cantor basis: bit i of a 16-bit value is the coefficient of basis element
// beta_i, where beta_0 = 1 and beta_i^2 + beta_i = beta_(i-1). In those coordinates the
// subspace polynomial W_i of the additive FFT is a plain right shift by i.
//
// Regions are shard buffers in the symbol layout of the erasure code: each 64-byte chunk holds
// 32 symbols, their low bytes in bytes 0..31 and their high bytes in bytes 32..63. Region
// lengths are multiples of 64.
namespace kk_link_media::fec::gf16 {

inline constexpr uint32_t kOrder = 65536;
inline constexpr uint32_t kModulus = 65535;  // also the logarithm that stands for zero
inline constexpr size_t kChunk = 64;

// Discrete logarithm and exponential for the generator x (polynomial basis value 2).
uint16_t log(uint16_t a);
uint16_t exp(uint32_t l);  // l in 0..65535; 65535 wraps to 1
uint16_t mul(uint16_t a, uint16_t b);
uint16_t inv(uint16_t a);  // a != 0

// Logarithms are taken modulo 65535, with 65535 an alias of 0.
inline uint16_t addLog(uint32_t a, uint32_t b) {
  const uint32_t s = a + b;
  return uint16_t((s & 0xFFFF) + (s >> 16));
}
inline uint16_t negLog(uint16_t a) { return uint16_t(kModulus - a); }

// The products of c with every nibble value at each of the four nibble positions, split into
// low and high result bytes: lo[p][v] | hi[p][v] << 8 = c * (v << 4p). Multiplying by c is
// linear over GF(2), so a symbol's product is the XOR of its four nibbles' products.
struct NibbleTables {
  alignas(16) uint8_t lo[4][16];
  alignas(16) uint8_t hi[4][16];
};
NibbleTables nibbleTables(uint16_t logC);

// Region kernels, c given by its nibble tables.
//   mulAdd:       dst ^= c * src
//   mul:          dst  = c * src (dst may equal src)
//   xorInto:      dst ^= src
//   fftButterfly: x ^= c * y; y ^= x
//   ifftButterfly: y ^= x; x ^= c * y
struct Kernels {
  const char* name;
  void (*mulAdd)(uint8_t* dst, const uint8_t* src, const NibbleTables& c, size_t bytes);
  void (*mul)(uint8_t* dst, const uint8_t* src, const NibbleTables& c, size_t bytes);
  void (*xorInto)(uint8_t* dst, const uint8_t* src, size_t bytes);
  void (*fftButterfly)(uint8_t* x, uint8_t* y, const NibbleTables& c, size_t bytes);
  void (*ifftButterfly)(uint8_t* x, uint8_t* y, const NibbleTables& c, size_t bytes);
};

// The fastest kernels this processor runs, chosen once.
const Kernels& kernels();
// Every kernel set this processor runs, the portable one first (for tests and benchmarks).
size_t kernelCount();
const Kernels& kernelsAt(size_t index);
// Makes `kernels()` answer with kernelsAt(index) from now on (tests and benchmarks only).
void selectKernels(size_t index);

}  // namespace kk_link_media::fec::gf16
