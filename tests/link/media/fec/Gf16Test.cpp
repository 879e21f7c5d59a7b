#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "link/media/fec/AdditiveFft.h"
#include "link/media/fec/Gf16.h"

namespace kk_link_media::fec {
namespace {

TEST(Gf16, FieldLaws) {
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    const uint16_t a = uint16_t(rng()), b = uint16_t(rng()), c = uint16_t(rng());
    EXPECT_EQ(gf16::mul(a, b), gf16::mul(b, a));
    EXPECT_EQ(gf16::mul(gf16::mul(a, b), c), gf16::mul(a, gf16::mul(b, c)));
    EXPECT_EQ(gf16::mul(a, b ^ c), gf16::mul(a, b) ^ gf16::mul(a, c));
    if (a != 0) {
      EXPECT_EQ(gf16::mul(a, gf16::inv(a)), 1);
    }
  }
  EXPECT_EQ(gf16::mul(1, 0xBEEF), 0xBEEF);
  EXPECT_EQ(gf16::mul(0, 0xBEEF), 0);
}

// The point of the Cantor basis: x^2 + x is a right shift by one in its coordinates, so the
// subspace polynomials of the transform are plain shifts.
TEST(Gf16, SquarePlusSelfShiftsCantorCoordinates) {
  for (uint32_t x = 0; x < gf16::kOrder; ++x)
    ASSERT_EQ(gf16::mul(uint16_t(x), uint16_t(x)) ^ x, x >> 1) << x;
}

uint16_t symbol(const std::vector<uint8_t>& buf, size_t s) {
  const size_t chunk = s / 32 * 64, j = s % 32;
  return uint16_t(buf[chunk + j] | buf[chunk + 32 + j] << 8);
}

TEST(Gf16, EveryKernelSetMultipliesAlike) {
  std::mt19937 rng(11);
  const size_t bytes = 64 * 5;
  for (size_t set = 0; set < gf16::kernelCount(); ++set) {
    const auto& k = gf16::kernelsAt(set);
    SCOPED_TRACE(k.name);
    for (int round = 0; round < 50; ++round) {
      std::vector<uint8_t> x(bytes), y(bytes);
      for (auto& b : x) b = uint8_t(rng());
      for (auto& b : y) b = uint8_t(rng());
      const uint16_t c = uint16_t(rng() % 65535 + 1);
      const auto logC = gf16::nibbleTables(gf16::log(c));

      auto dst = x;
      k.mulAdd(dst.data(), y.data(), logC, bytes);
      auto prod = y;
      k.mul(prod.data(), prod.data(), logC, bytes);
      auto fx = x, fy = y;
      k.fftButterfly(fx.data(), fy.data(), logC, bytes);
      auto ix = x, iy = y;
      k.ifftButterfly(ix.data(), iy.data(), logC, bytes);
      auto xo = x;
      k.xorInto(xo.data(), y.data(), bytes);
      for (size_t s = 0; s < bytes / 2; ++s) {
        const uint16_t a = symbol(x, s), b = symbol(y, s);
        ASSERT_EQ(symbol(prod, s), gf16::mul(c, b));
        ASSERT_EQ(symbol(dst, s), a ^ gf16::mul(c, b));
        ASSERT_EQ(symbol(xo, s), a ^ b);
        const uint16_t fa = a ^ gf16::mul(c, b);
        ASSERT_EQ(symbol(fx, s), fa);
        ASSERT_EQ(symbol(fy, s), b ^ fa);
        const uint16_t ib = b ^ a;
        ASSERT_EQ(symbol(iy, s), ib);
        ASSERT_EQ(symbol(ix, s), a ^ gf16::mul(c, ib));
      }
    }
  }
}

// X_j(x): the product of W_i(x) = x >> i over the set bits i of j.
uint16_t novelBasis(size_t j, uint16_t x) {
  uint16_t v = 1;
  for (unsigned i = 0; (size_t{1} << i) <= j; ++i)
    if (j >> i & 1) v = gf16::mul(v, uint16_t(x >> i));
  return v;
}

struct Slots {
  explicit Slots(size_t count) : data(count, std::vector<uint8_t>(64)), ptrs(count) {
    for (size_t i = 0; i < count; ++i) ptrs[i] = data[i].data();
  }
  std::vector<std::vector<uint8_t>> data;
  std::vector<uint8_t*> ptrs;
};

TEST(AdditiveFft, EvaluatesTheNovelBasisPolynomial) {
  std::mt19937 rng(3);
  for (size_t count : {1, 2, 4, 8, 32}) {
    for (size_t offset : {size_t{0}, count, 5 * count}) {
      SCOPED_TRACE(testing::Message() << "count " << count << " offset " << offset);
      Slots s(count);
      for (auto& slot : s.data)
        for (auto& b : slot) b = uint8_t(rng());
      const auto coefficients = s.data;
      fft(s.ptrs.data(), count, offset, 64);
      for (size_t p = 0; p < count; ++p) {
        for (size_t lane = 0; lane < 32; ++lane) {
          uint16_t expected = 0;
          for (size_t j = 0; j < count; ++j)
            expected ^= gf16::mul(symbol(coefficients[j], lane), novelBasis(j, uint16_t(offset + p)));
          ASSERT_EQ(symbol(s.data[p], lane), expected) << "point " << p;
        }
      }
      ifft(s.ptrs.data(), count, offset, 64);
      EXPECT_EQ(s.data, coefficients);
    }
  }
}

}  // namespace
}  // namespace kk_link_media::fec
