#include "platform/x11/capture/X11Capture.h"
#include "platform/x11/capture/X11ExcludedWindows.h"

#include "../XvfbFixture.h"

#include <X11/Xatom.h>

namespace kelo::platform {
namespace {

using test::XvfbTest;
using Box = X11ExcludedWindows::Box;

TEST(X11ExcludedWindows, BlackensBoxesClippedToThePicture) {
  struct Case {
    const char* name;
    int left, top;
    std::vector<Box> boxes;
    std::vector<std::string> rows;  // '#' black, '.' kept
  };
  const Case cases[] = {
      {"inside", 0, 0, {{1, 1, 2, 1}}, {"....", ".##.", "...."}},
      {"over every edge", 0, 0, {{-5, -5, 100, 100}}, {"####", "####", "####"}},
      {"the picture's own origin", 10, 20, {{13, 21, 5, 5}}, {"....", "...#", "...#"}},
      {"outside", 0, 0, {{4, 0, 3, 3}, {0, 3, 4, 1}, {0, 0, 0, 3}}, {"....", "....", "...."}},
      {"two", 0, 0, {{0, 0, 1, 1}, {3, 2, 1, 1}}, {"#...", "....", "...#"}},
  };
  for (const Case& c : cases) {
    const int width = 4, height = 3;
    const size_t stride = width * 4 + 8;  // rows padded as X images may be
    std::vector<uint8_t> pixels(stride * height, 0xAB);
    X11ExcludedWindows::blacken(pixels.data(), stride, width, height, c.left, c.top, c.boxes);
    for (int y = 0; y < height; ++y) {
      std::string row;
      for (int x = 0; x < width; ++x) {
        const uint8_t* p = pixels.data() + stride * y + x * 4;
        row += (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0) ? '#' : p[0] == 0xAB ? '.' : '?';
      }
      EXPECT_EQ(row, c.rows[y]) << c.name << " row " << y;
      EXPECT_EQ(pixels[stride * y + width * 4], 0xAB) << c.name << ": the padding is left alone";
    }
  }
}

Window create(Display* display, Window parent, int x, int y, unsigned width, unsigned height, unsigned long rgb) {
  return XCreateSimpleWindow(display, parent, x, y, width, height, 0, 0, rgb);
}

void mapAndWait(Display* display, Window window) {
  XSelectInput(display, window, StructureNotifyMask);
  XMapRaised(display, window);
  for (XEvent e;;) {
    XNextEvent(display, &e);
    if (e.type == MapNotify && e.xmap.window == window) break;
  }
  XSync(display, False);
}

void mark(Display* display, Window window, unsigned long value) {
  XChangeProperty(display, window, XInternAtom(display, X11ExcludedWindows::markName, False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
  XSync(display, False);
}

uint32_t pixelAt(const BGRAPicture& picture, int x, int y) {
  const uint8_t* p = picture.row(y) + static_cast<size_t>(x) * 4;
  return (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

// What a stream or still of the screen shows where the tray's code windows are.
TEST_F(XvfbTest, MarkedWindowsArePaintedBlackInScreenPicturesWhileShown) {
  X11Connection connection(name_);
  X11Displays displays(connection);
  X11Windows windows(connection, displays);
  X11CompositeRedirect redirect(name_);
  X11Capture capture(name_, displays, windows, redirect);
  ContentFilter screen;
  screen.display = displays.active().front().id;
  auto grab = [&] { return capture.screenshot(screen, CaptureConfig{1280, 800, 1, false}); };

  const Window below = create(display_, DefaultRootWindow(display_), 50, 50, 700, 500, 0x33CC33);
  mapAndWait(display_, below);
  EXPECT_EQ(pixelAt(grab(), 150, 150), 0x33CC33u) << "no window was ever marked";

  const Window pairing = create(display_, DefaultRootWindow(display_), 100, 100, 200, 100, 0xCC3333);
  mark(display_, pairing, 1);
  mapAndWait(display_, pairing);
  // A window manager's frame: the mark sits on the client inside it, the whole frame goes.
  const Window frame = create(display_, DefaultRootWindow(display_), 400, 100, 220, 140, 0x3333CC);
  const Window client = create(display_, frame, 10, 30, 200, 100, 0xCC3333);
  mark(display_, client, 1);
  XMapWindow(display_, client);
  mapAndWait(display_, frame);
  const Window cleared = create(display_, DefaultRootWindow(display_), 100, 300, 100, 100, 0xCC3333);
  mark(display_, cleared, 0);
  mapAndWait(display_, cleared);

  auto picture = grab();
  EXPECT_EQ(pixelAt(picture, 100, 100), 0u);
  EXPECT_EQ(pixelAt(picture, 299, 199), 0u);
  EXPECT_EQ(pixelAt(picture, 300, 150), 0x33CC33u) << "just right of the window";
  EXPECT_EQ(pixelAt(picture, 405, 105), 0u) << "the frame's title bar";
  EXPECT_EQ(pixelAt(picture, 500, 180), 0u);
  EXPECT_EQ(pixelAt(picture, 150, 350), 0xCC3333u) << "a mark of 0 asks nothing";

  ContentFilter alone{0, ContentFilter::Kind::singleWindow, {static_cast<uint32_t>(client)}, {}};
  auto still = capture.screenshot(alone, CaptureConfig{110, 70, 1, false});
  ASSERT_EQ(still.width, 110);
  EXPECT_EQ(pixelAt(still, 55, 35), 0u);

  // Hidden, not destroyed: the screen shows what is there again.
  XUnmapWindow(display_, pairing);
  XSync(display_, False);
  EXPECT_EQ(pixelAt(grab(), 150, 150), 0x33CC33u);
}

}  // namespace
}  // namespace kelo::platform
