#include "platform/x11/X11BorderOverlay.h"
#include "platform/x11/input/X11EscapeGrab.h"
#include "platform/x11/capture/X11Grabber.h"
#include "platform/x11/capture/X11OwnWindows.h"
#include "platform/x11/input/X11InputSink.h"

#include "../XvfbFixture.h"

#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace kelo::platform {
namespace {

using test::XvfbTest;

class X11EscapeGrabTest : public XvfbTest {
 protected:
  // A key pressed on the "local keyboard": XTest from a client that is not the service.
  void press(KeySym keysym, KeySym modifier = NoSymbol) {
    KeyCode code = XKeysymToKeycode(display_, keysym);
    KeyCode mod = modifier ? XKeysymToKeycode(display_, modifier) : 0;
    if (mod) XTestFakeKeyEvent(display_, mod, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    if (mod) XTestFakeKeyEvent(display_, mod, False, CurrentTime);
    XSync(display_, False);
  }
  // Waits for the grab's answer to `count` presses (bounded: the grab runs on its own thread).
  bool answered(size_t count) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard guard(lock);
        if (seen.size() >= count) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  std::mutex lock;
  std::vector<TappedKey> seen;
  TapVerdict verdict = TapVerdict::swallow;
  EscapeKeyTap::Handler handler = [this](const TappedKey& key) {
    std::lock_guard guard(lock);
    seen.push_back(key);
    return verdict;
  };
};

TEST_F(X11EscapeGrabTest, ASwallowedEscapeNeverReachesTheFocusedWindow) {
  XSelectInput(display_, window_, KeyPressMask | KeyReleaseMask);
  X11EscapeGrab grab(name_);
  ASSERT_TRUE(grab.install(handler));
  press(XK_Escape);
  ASSERT_TRUE(answered(1));
  EXPECT_EQ(seen[0].keyCode, 53);
  EXPECT_EQ(seen[0].sourcePid, 0);
  // The next key is the proof that nothing of the Escape, press or release, came before it.
  press(XK_a);
  KeyCode escape = XKeysymToKeycode(display_, XK_Escape);
  KeyCode a = XKeysymToKeycode(display_, XK_a);
  std::vector<std::pair<int, unsigned>> events;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (events.empty() || events.back() != std::pair<int, unsigned>{KeyRelease, a}) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the a key never arrived";
    if (!XPending(display_)) {
      pollfd wait{ConnectionNumber(display_), POLLIN, 0};
      poll(&wait, 1, 100);
      continue;
    }
    XEvent e;
    XNextEvent(display_, &e);
    if (e.type == KeyPress || e.type == KeyRelease) events.emplace_back(e.type, e.xkey.keycode);
  }
  for (const auto& [type, code] : events) EXPECT_NE(code, escape) << type;

  // Passed on, the Escape arrives; Shift+Escape is not taken at all.
  verdict = TapVerdict::pass;
  press(XK_Escape);
  ASSERT_TRUE(answered(2));
  press(XK_Escape, XK_Shift_L);
  collect(2);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], static_cast<KeySym>(XK_Escape));
  EXPECT_EQ(seen.size(), 2u);

  grab.remove();
  press(XK_Escape);
  collect(3);
  EXPECT_EQ(keys.size(), 3u);
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(X11EscapeGrabTest, TheServicesOwnEscapeIsNamedAsIts) {
  X11EscapeGrab grab(name_);
  ASSERT_TRUE(grab.install(handler));
  X11InputSink sink(name_);
  sink.postKey({53, true, 0, {}}, InputTap::hid);
  sink.postKey({53, false, 0, {}}, InputTap::hid);
  ASSERT_TRUE(answered(1));
  EXPECT_EQ(seen[0].sourcePid, static_cast<int64_t>(getpid()));
  press(XK_Escape);
  ASSERT_TRUE(answered(2));
  EXPECT_EQ(seen[1].sourcePid, 0);
}

TEST_F(X11EscapeGrabTest, AKeyHeldByAnotherClientRefusesTheTap) {
  KeyCode code = XKeysymToKeycode(display_, XK_Escape);
  XGrabKey(display_, code, 0, DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync);
  XSync(display_, False);
  X11EscapeGrab grab(name_);
  EXPECT_FALSE(grab.install(handler));
  EXPECT_EQ(grab.refusal(), "another program holds the Escape key");
}

TEST_F(XvfbTest, TheBorderIsARingOfOurOwnWindowsThatTakesNoInput) {
  X11CompositeRedirect redirect(name_);
  X11BorderOverlay border(name_, redirect);
  auto capsule = BGRAPicture::make(120, 30);
  const std::string text = "bot is using this computer \u00b7 press Esc to stop";
  border.show(text, capsule);
  border.settle();
  Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
  unsigned count = 0;
  XQueryTree(display_, root, &root, &parent, &children, &count);
  std::vector<Window> ours;
  Atom pidAtom = XInternAtom(display_, "_NET_WM_PID", False);
  for (unsigned i = 0; i < count; ++i) {
    XClassHint hint{};
    if (!XGetClassHint(display_, children[i], &hint)) continue;
    if (std::string(hint.res_class) == X11BorderOverlay::windowClass) ours.push_back(children[i]);
    XFree(hint.res_name);
    XFree(hint.res_class);
  }
  if (children) XFree(children);
  ASSERT_EQ(ours.size(), 1u);
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  XGetWindowProperty(display_, ours[0], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data);
  ASSERT_TRUE(data);
  EXPECT_EQ(*reinterpret_cast<long*>(data), static_cast<long>(getpid()));
  XFree(data);
  XGetWindowProperty(display_, ours[0], XInternAtom(display_, "_NET_WM_NAME", False), 0, 1024, False, AnyPropertyType,
                     &type, &format, &items, &after, &data);
  ASSERT_TRUE(data);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), items), text);
  XFree(data);

  // The ring is orange on screen; the middle shows what lies below.
  XImage* edge = XGetImage(display_, root, 2, 400, 1, 1, AllPlanes, ZPixmap);
  XImage* middle = XGetImage(display_, root, 640, 400, 1, 1, AllPlanes, ZPixmap);
  ASSERT_TRUE(edge && middle);
  EXPECT_EQ(XGetPixel(edge, 0, 0) & 0xFFFFFF, X11BorderOverlay::orange);
  EXPECT_NE(XGetPixel(middle, 0, 0) & 0xFFFFFF, X11BorderOverlay::orange);
  XDestroyImage(edge);
  XDestroyImage(middle);

  border.hide();
  border.settle();
  XImage* after2 = XGetImage(display_, root, 2, 400, 1, 1, AllPlanes, ZPixmap);
  EXPECT_NE(XGetPixel(after2, 0, 0) & 0xFFFFFF, X11BorderOverlay::orange);
  XDestroyImage(after2);
}

TEST_F(XvfbTest, OwnPicturesShowWhatLiesUnderTheBorder) {
  // The focused test window covers the screen in black; a green one sits at the left edge.
  Window green = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 300, 200, 200, 0, 0, 0x00FF00);
  XMapRaised(display_, green);
  XSync(display_, False);
  X11CompositeRedirect redirect(name_);
  X11BorderOverlay border(name_, redirect);
  border.show("bot is using this computer", BGRAPicture::make(120, 30));
  border.settle();
  XImage* screen = XGetImage(display_, DefaultRootWindow(display_), 2, 400, 1, 1, AllPlanes, ZPixmap);
  ASSERT_TRUE(screen);
  EXPECT_EQ(XGetPixel(screen, 0, 0) & 0xFFFFFF, X11BorderOverlay::orange);
  XDestroyImage(screen);

  X11Grabber grabber(name_);
  auto picture = grabber.grab(Rect{0, 0, 1280, 800}, 1280, 800, false);
  auto pixel = [&](int x, int y) {
    const uint8_t* p = picture.row(y) + x * 4;
    return static_cast<unsigned long>(p[2]) << 16 | static_cast<unsigned long>(p[1]) << 8 | p[0];
  };
  EXPECT_EQ(pixel(2, 400), 0x00FF00ul);
  EXPECT_EQ(pixel(640, 2), 0x000000ul);
  EXPECT_EQ(pixel(1277, 700), 0x000000ul);
  border.hide();
  border.settle();
}

TEST_F(XvfbTest, UnderACompositingManagerTheBorderIsTranslucentAndStillLeftOut) {
  // A client that holds the compositing manager's selection stands for one.
  Window manager = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(display_, XInternAtom(display_, "_NET_WM_CM_S0", False), manager, CurrentTime);
  Window green = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 300, 200, 200, 0, 0, 0x00FF00);
  XMapRaised(display_, green);
  XSync(display_, False);
  X11CompositeRedirect redirect(name_);
  X11BorderOverlay border(name_, redirect);
  border.show("bot is using this computer", BGRAPicture::make(120, 30));
  border.settle();
  auto ours = X11OwnWindows::ids();
  ASSERT_EQ(ours.size(), 1u);
  XWindowAttributes attributes{};
  ASSERT_TRUE(XGetWindowAttributes(display_, ours[0], &attributes));
  EXPECT_EQ(attributes.depth, 32);
  // The shadow reaches further in than the ring; pictures still show what is under both.
  X11Grabber grabber(name_);
  auto picture = grabber.grab(Rect{0, 0, 1280, 800}, 1280, 800, false);
  for (int x : {2, 10, 18}) {
    const uint8_t* p = picture.row(400) + x * 4;
    EXPECT_EQ((p[2] << 16) | (p[1] << 8) | p[0], 0x00FF00) << x;
  }
  border.hide();
  border.settle();
  EXPECT_TRUE(X11OwnWindows::ids().empty());
}

}  // namespace
}  // namespace kelo::platform
