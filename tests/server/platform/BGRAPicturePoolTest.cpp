#include "platform/BGRAPicturePool.h"
#include "platform/virtual/VirtualDesktop.h"

#include <gtest/gtest.h>

namespace kelo::platform {
namespace {

TEST(BGRAPicturePool, ReusesABufferOnlyOnceEveryReaderDroppedIt) {
  BGRAPicturePool pool(2);
  auto first = pool.take(4, 2);
  ASSERT_TRUE(first.valid());
  EXPECT_EQ(first.bytesPerRow, 16u);
  const auto* firstPixels = first.pixels.get();
  auto reader = first;  // a stream still encoding it
  first = {};
  EXPECT_EQ(pool.idle(), 0u);
  auto second = pool.take(4, 2);
  EXPECT_NE(second.pixels.get(), firstPixels);
  reader = {};
  EXPECT_EQ(pool.idle(), 1u);
  EXPECT_EQ(pool.take(4, 2).pixels.get(), firstPixels);
}

TEST(BGRAPicturePool, KeepsNoMoreThanItsCapacityAndForgetsAnotherSize) {
  BGRAPicturePool pool(2);
  std::vector<BGRAPicture> held;
  for (int i = 0; i < 3; ++i) held.push_back(pool.take(4, 2));
  held.clear();
  EXPECT_EQ(pool.idle(), 2u);

  auto old = pool.take(4, 2);
  auto other = pool.take(8, 8);
  EXPECT_EQ(other.pixels->size(), 8u * 8 * 4);
  EXPECT_EQ(pool.idle(), 0u);
  old = {};  // of the old size: not put back
  EXPECT_EQ(pool.idle(), 0u);
  other = {};
  EXPECT_EQ(pool.idle(), 1u);
}

TEST(BGRAPicturePool, APictureOutlivesItsPool) {
  BGRAPicture kept;
  {
    BGRAPicturePool pool(2);
    kept = pool.take(4, 2);
    std::fill(kept.pixels->begin(), kept.pixels->end(), uint8_t{7});
  }
  EXPECT_EQ(kept.pixels->at(31), 7);
  kept = {};  // freed, nothing to go back to
}

uint32_t pixelAt(const BGRAPicture& picture, int x, int y) {
  const uint8_t* p = picture.row(y) + x * 4;
  return static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[0];
}

TEST(BGRAPicturePool, AVirtualPictureInAReusedBufferShowsNothingOfTheLastOne) {
  VirtualDesktop desktop;
  auto& capture = desktop.virtualCapture();
  auto window = [](double x) {
    return VirtualWindow{WindowEntry{5, std::nullopt, 0, Rect{x, 0, 10, 10}, 1, 9}, 0x00FF00, std::nullopt};
  };
  BGRAPicturePool pool(1);
  const ContentFilter chosen{1, ContentFilter::Kind::includingWindows, {9}, {}};
  const ContentFilter whole{1, ContentFilter::Kind::excludingWindows, {}, {}};
  const auto bounds = desktop.virtualWindows().displayBounds().front().second;
  const int width = static_cast<int>(bounds.width), height = static_cast<int>(bounds.height);

  desktop.virtualWindows().setWindows({window(0)});
  const uint8_t* buffer = capture.render(whole, width, height, &pool)->pixels->data();
  desktop.virtualWindows().setWindows({window(100)});
  auto picture = capture.render(chosen, width, height, &pool);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->pixels->data(), buffer);
  EXPECT_EQ(pixelAt(*picture, 5, 5), 0u);  // neither the old window nor the wallpaper
  EXPECT_EQ(pixelAt(*picture, 105, 5), 0x00FF00u);
  picture.reset();
  desktop.virtualWindows().setWindows({window(0)});
  picture = capture.render(whole, width, height, &pool);
  EXPECT_EQ(pixelAt(*picture, 105, 5), VirtualCapture::wallpaperRGB);
  EXPECT_EQ(pixelAt(*picture, 5, 5), 0x00FF00u);
}

}  // namespace
}  // namespace kelo::platform
