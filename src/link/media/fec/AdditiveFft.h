#pragma once

#include <cstddef>
#include <cstdint>

// The additive FFT of Lin, Chung and Han over GF(2^16) in its novel polynomial basis
// X_j(x) = product over the set bits i of j of W_i(x), with W_i the subspace polynomial of the
// first i Cantor basis elements. Points are field elements in Cantor coordinates, so the points
// of a transform of size `count` at `offset` (a multiple of count) are offset + 0..count-1.
//
// Both transforms work in place on `count` slots (count a power of two) of `bytes` bytes each,
// one symbol lane per position.
namespace kk_link_media::fec {

// Novel-basis coefficients → evaluations at offset + 0..count-1. With `needed`, only sub-blocks
// holding a position whose flag is set are computed; the other outputs are left undefined.
void fft(uint8_t* const* slots, size_t count, size_t offset, size_t bytes,
         const uint8_t* needed = nullptr);

// Evaluations at offset + 0..count-1 → novel-basis coefficients. With `nonZero`, slots whose
// flag is clear must hold zeros, and sub-blocks made only of them are skipped.
void ifft(uint8_t* const* slots, size_t count, size_t offset, size_t bytes,
          const uint8_t* nonZero = nullptr);

}  // namespace kk_link_media::fec
