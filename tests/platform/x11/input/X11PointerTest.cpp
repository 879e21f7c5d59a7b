#include "platform/x11/input/X11Pointer.h"

#include "../XvfbFixture.h"

#include <X11/extensions/Xfixes.h>

namespace kelo::platform {
namespace {

using test::XvfbTest;

TEST(X11Pointer, ArgbElementsBecomeRgbaBytes) {
  const unsigned long pixels[] = {0x80FF0000UL, 0xFF102030UL | (sizeof(unsigned long) > 4 ? (0xABCDUL << 32) : 0)};
  EXPECT_EQ(X11Pointer::rgbaFromARGB(pixels, 2), std::string("\xFF\x00\x00\x80\x10\x20\x30\xFF", 8));
}

TEST_F(XvfbTest, ReadsThePointerAndTheCursorPicture) {
  X11Connection connection(name_);
  X11Pointer pointer(connection);
  XWarpPointer(display_, 0, DefaultRootWindow(display_), 0, 0, 0, 0, 321, 123);
  XSync(display_, False);
  auto location = pointer.location();
  ASSERT_TRUE(location);
  EXPECT_EQ(*location, (PointerLocation{321, 123}));

  auto picture = pointer.cursorPicture();
  ASSERT_TRUE(picture);
  EXPECT_GT(picture->pixelWidth, 0);
  EXPECT_EQ(picture->rgba.size(), static_cast<size_t>(picture->pixelWidth * picture->pixelHeight * 4));
  // The same cursor keeps its serial.
  EXPECT_EQ(pointer.cursorPicture()->serial, picture->serial);
}

}  // namespace
}  // namespace kelo::platform
