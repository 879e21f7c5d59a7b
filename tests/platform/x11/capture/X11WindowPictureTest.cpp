#include "platform/x11/capture/X11Capture.h"

#include "../XvfbFixture.h"

#include <X11/Xatom.h>

namespace kelo::platform {
namespace {

using test::XvfbTest;

Window mapped(Display* display, int x, int y, unsigned width, unsigned height, unsigned long rgb) {
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), x, y, width, height, 0, 0, rgb);
  XSelectInput(display, window, StructureNotifyMask);
  XMapRaised(display, window);
  for (XEvent e;;) {
    XNextEvent(display, &e);
    if (e.type == MapNotify && e.xmap.window == window) break;
  }
  XSync(display, False);
  return window;
}

uint32_t pixelAt(const BGRAPicture& picture, int x, int y) {
  const uint8_t* p = picture.row(y) + static_cast<size_t>(x) * 4;
  return (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

// A window covered by another still pictures as itself, and is listed with its frame.
TEST_F(XvfbTest, AWindowIsPicturedFromItsOwnPixmapUnderACover) {
  X11Connection connection(name_);
  X11Displays displays(connection);
  X11Windows windows(connection, displays);
  X11CompositeRedirect redirect(name_);
  X11Capture capture(name_, displays, windows, redirect);
  const Window shown = mapped(display_, 100, 100, 400, 200, 0xCC3333);
  mapped(display_, 200, 150, 400, 300, 0x3366CC);  // covers the lower right of `shown`

  auto content = capture.shareableWindows();
  auto found = std::find_if(content.windows.begin(), content.windows.end(),
                            [&](const auto& window) { return window.id == shown; });
  ASSERT_NE(found, content.windows.end());
  EXPECT_EQ(found->frame, (Rect{100, 100, 400, 200}));

  ContentFilter alone{0, ContentFilter::Kind::singleWindow, {static_cast<uint32_t>(shown)}, {}};
  auto picture = capture.screenshot(alone, CaptureConfig{200, 100, 1, false});
  ASSERT_EQ(picture.width, 200);
  ASSERT_EQ(picture.height, 100);
  EXPECT_EQ(pixelAt(picture, 10, 10), 0xCC3333u);
  EXPECT_EQ(pixelAt(picture, 190, 90), 0xCC3333u) << "the covered corner keeps its own pixels";

  ContentFilter screen;
  screen.display = displays.active().front().id;
  auto whole = capture.screenshot(screen, CaptureConfig{1280, 800, 1, false});
  EXPECT_EQ(pixelAt(whole, 450, 250), 0x3366CCu) << "the screen shows the cover";

  ContentFilter gone{0, ContentFilter::Kind::singleWindow, {0x7fffff}, {}};
  EXPECT_THROW(capture.screenshot(gone, CaptureConfig{20, 20, 1, false}), CaptureFailure);
}

// Without a window manager the root's unmapped children are never listed; viewable ones are
// on screen and found by number.
TEST_F(XvfbTest, ListsWindowsByNumber) {
  X11Connection connection(name_);
  X11Displays displays(connection);
  X11Windows windows(connection, displays);
  const Window shown = mapped(display_, 10, 20, 300, 200, 0x00FF00);
  auto entry = windows.window(static_cast<uint32_t>(shown));
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->onScreen);
  EXPECT_EQ(entry->bounds, (Rect{10, 20, 300, 200}));
  XUnmapWindow(display_, shown);
  XSync(display_, False);
  EXPECT_FALSE(windows.window(static_cast<uint32_t>(shown)));
}

// The tray's windows carry the mark that keeps them out of pictures; they answer to an id
// under the service's own hidden pattern whatever their class.
TEST_F(XvfbTest, MarkedWindowsBelongToTheServicesOwnApplication) {
  X11Connection connection(name_);
  X11Displays displays(connection);
  X11Windows windows(connection, displays);
  const Window tray = mapped(display_, 10, 20, 300, 200, 0x00FF00);
  const unsigned long pid = 4242, mark = 1;
  XChangeProperty(display_, tray, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XChangeProperty(display_, tray, XInternAtom(display_, "_KELO_EXCLUDE_FROM_CAPTURE", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&mark), 1);
  XSync(display_, False);
  auto app = windows.runningApp(4242);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->bundleId, "ca.mervo.kelodesk.tray");
}

}  // namespace
}  // namespace kelo::platform
