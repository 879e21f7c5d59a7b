#include "server/video/encode/I420Picture.h"
#include "server/video/encode/VideoBufferPool.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>

namespace kelo {
namespace {

struct YCbCr {
  double y, cb, cr;
};

// BT.709, limited range, straight from the definition.
YCbCr reference(double r, double g, double b) {
  constexpr double kr = 0.2126, kb = 0.0722, kg = 1 - kr - kb;
  double y = kr * r + kg * g + kb * b;
  double cb = (b - y) / (2 * (1 - kb));
  double cr = (r - y) / (2 * (1 - kr));
  return {16 + 219 * y / 255, 128 + 224 * cb / 255, 128 + 224 * cr / 255};
}

// A BGRA picture with rows padded to `bytesPerRow`.
struct BGRA {
  int width, height;
  size_t bytesPerRow;
  std::vector<uint8_t> bytes;

  BGRA(int w, int h, size_t stride) : width(w), height(h), bytesPerRow(stride), bytes(stride * h, 0xEE) {}
  uint8_t* at(int x, int y) { return bytes.data() + y * bytesPerRow + 4 * x; }
  void set(int x, int y, std::array<uint8_t, 3> rgb, uint8_t pad = 0) {
    uint8_t* p = at(x, y);
    p[0] = rgb[2];
    p[1] = rgb[1];
    p[2] = rgb[0];
    p[3] = pad;
  }
};

I420Picture converted(BGRA& source, bool portable = false) {
  I420Picture picture(source.width, source.height);
  if (portable)
    picture.fillPortable(source.bytes.data(), source.bytesPerRow);
  else
    picture.fill(source.bytes.data(), source.bytesPerRow);
  return picture;
}

TEST(I420Picture, FlatColoursMatchTheDefinition) {
  const std::vector<std::array<uint8_t, 3>> colours{
      {0, 0, 0}, {255, 255, 255}, {128, 128, 128}, {255, 0, 0}, {0, 255, 0},
      {0, 0, 255}, {244, 242, 242}, {32, 32, 32}, {17, 200, 93}};
  for (auto rgb : colours) {
    // Wide enough for the vector path and an odd tail.
    BGRA source(37, 4, 37 * 4);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 37; ++x) source.set(x, y, rgb);
    auto picture = converted(source);
    auto want = reference(rgb[0], rgb[1], rgb[2]);
    for (int x : {0, 5, 31, 36}) {
      EXPECT_NEAR(picture.plane(0)[x], want.y, 0.51) << int(rgb[0]) << "," << int(rgb[1]) << "," << int(rgb[2]);
      EXPECT_NEAR(picture.plane(1)[x / 2], want.cb, 0.51) << int(rgb[0]) << "," << int(rgb[1]) << "," << int(rgb[2]);
      EXPECT_NEAR(picture.plane(2)[x / 2], want.cr, 0.51) << int(rgb[0]) << "," << int(rgb[1]) << "," << int(rgb[2]);
    }
  }
  BGRA grey(16, 2, 64);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 16; ++x) grey.set(x, y, {90, 90, 90});
  auto picture = converted(grey);
  EXPECT_EQ(picture.plane(1)[3], 128);
  EXPECT_EQ(picture.plane(2)[3], 128);
}

TEST(I420Picture, ChromaIsTheMeanOfEachBlock) {
  BGRA source(32, 2, 128);
  for (int x = 0; x < 32; ++x) {
    source.set(x, 0, x % 2 ? std::array<uint8_t, 3>{255, 0, 0} : std::array<uint8_t, 3>{0, 0, 255});
    source.set(x, 1, x % 2 ? std::array<uint8_t, 3>{0, 255, 0} : std::array<uint8_t, 3>{255, 255, 255});
  }
  auto picture = converted(source);
  auto want = reference((255 + 0 + 0 + 255) / 4.0, (0 + 0 + 255 + 255) / 4.0, (0 + 255 + 0 + 255) / 4.0);
  for (int block : {0, 9, 15}) {
    EXPECT_NEAR(picture.plane(1)[block], want.cb, 0.51);
    EXPECT_NEAR(picture.plane(2)[block], want.cr, 0.51);
  }
}

TEST(I420Picture, TheFourthByteIsNotAlpha) {
  BGRA a(40, 6, 160), b(40, 6, 160);
  std::mt19937 random(7);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 40; ++x) {
      std::array<uint8_t, 3> rgb{uint8_t(random()), uint8_t(random()), uint8_t(random())};
      a.set(x, y, rgb, 0);
      b.set(x, y, rgb, static_cast<uint8_t>(random()));
    }
  auto pa = converted(a), pb = converted(b);
  for (int plane = 0; plane < 3; ++plane) {
    size_t size = plane == 0 ? 40 * 6 : 20 * 3;
    EXPECT_TRUE(std::equal(pa.plane(plane), pa.plane(plane) + size, pb.plane(plane))) << plane;
  }
}

TEST(I420Picture, OddSizesRepeatTheLastColumnAndRow) {
  BGRA source(19, 3, 19 * 4 + 12);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 19; ++x) source.set(x, y, {uint8_t(13 * x), uint8_t(40 * y), uint8_t(200 - x)});
  auto picture = converted(source);
  ASSERT_EQ(picture.codedWidth(), 20);
  ASSERT_EQ(picture.codedHeight(), 4);
  const uint8_t* luma = picture.plane(0);
  for (int y = 0; y < 4; ++y) EXPECT_EQ(luma[y * 20 + 19], luma[y * 20 + 18]) << y;
  for (int x = 0; x < 20; ++x) EXPECT_EQ(luma[3 * 20 + x], luma[2 * 20 + x]) << x;
  // The last block of the last row is the pixel (18, 2) alone.
  auto want = reference(13 * 18, 80, 200 - 18);
  EXPECT_NEAR(picture.plane(1)[1 * 10 + 9], want.cb, 0.51);
  EXPECT_NEAR(picture.plane(2)[1 * 10 + 9], want.cr, 0.51);
}

TEST(I420Picture, AMinimumSidePadsWithTheLastColumnAndRow) {
  BGRA source(5, 3, 20);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) source.set(x, y, {uint8_t(50 * x), uint8_t(60 * y), 90});
  I420Picture picture(5, 3, 32);
  picture.fill(source.bytes.data(), source.bytesPerRow);
  ASSERT_EQ(picture.codedWidth(), 32);
  ASSERT_EQ(picture.codedHeight(), 32);
  const uint8_t* luma = picture.plane(0);
  for (int y : {0, 2, 3, 31})
    for (int x : {5, 6, 31}) EXPECT_EQ(luma[y * 32 + x], luma[std::min(y, 3) * 32 + 4]) << x << "," << y;
  const uint8_t* cb = picture.plane(1);
  for (int y : {1, 2, 15})
    for (int x : {3, 15}) EXPECT_EQ(cb[y * 16 + x], cb[1 * 16 + 2]) << x << "," << y;
}

TEST(I420Picture, TheVectorPathEqualsThePortableOne) {
  std::mt19937 random(11);
  for (auto [w, h] : std::vector<std::pair<int, int>>{{67, 35}, {1920, 6}, {16, 2}, {15, 1}}) {
    BGRA source(w, h, w * 4 + 20);
    for (auto& byte : source.bytes) byte = static_cast<uint8_t>(random());
    auto fast = converted(source), portable = converted(source, true);
    size_t lumaSize = size_t(fast.codedWidth()) * fast.codedHeight();
    EXPECT_TRUE(std::equal(fast.plane(0), fast.plane(0) + lumaSize, portable.plane(0))) << w;
    EXPECT_TRUE(std::equal(fast.plane(1), fast.plane(1) + lumaSize / 4, portable.plane(1))) << w;
    EXPECT_TRUE(std::equal(fast.plane(2), fast.plane(2) + lumaSize / 4, portable.plane(2))) << w;
  }
}

TEST(VideoBufferPool, ReusesPicturesOnceReleasedAndStopsAtItsCapacity) {
  VideoBufferPool pool(101, 10, 2);
  auto a = pool.make();
  auto b = pool.make();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->bytesPerRow % 64, 0u);
  EXPECT_GE(a->bytesPerRow, 404u);
  EXPECT_EQ(a->pixels->size(), a->bytesPerRow * 10);
  EXPECT_NE(a->pixels, b->pixels);
  EXPECT_FALSE(pool.make());
  const auto* storage = a->pixels.get();
  a.reset();
  auto c = pool.make();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->pixels.get(), storage);
  EXPECT_EQ(c->width, 101);
  EXPECT_EQ(c->height, 10);
}

}  // namespace
}  // namespace kelo
