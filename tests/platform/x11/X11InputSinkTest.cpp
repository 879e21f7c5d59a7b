#include "platform/x11/X11InputSink.h"

// gtest first: Xlib defines None as a macro.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <fcntl.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace kelo::platform {
namespace {

// An Xvfb of our own on a display number it picks, with a mapped, focused window that
// records the key and button events it receives.
class XvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24",
                          "-nolisten", "tcp", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(posix_spawn(&server_, "/usr/bin/Xvfb", &actions, nullptr,
                          const_cast<char**>(argv), environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string number;
    pollfd wait{fds[0], POLLIN, 0};
    // Xvfb writes its display number once it accepts clients.
    while (poll(&wait, 1, 20000) > 0) {
      char c;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    name_ = ":" + number;
    display_ = XOpenDisplay(name_.c_str());
    ASSERT_TRUE(display_);
    Window root = DefaultRootWindow(display_);
    window_ = XCreateSimpleWindow(display_, root, 0, 0, 1280, 800, 0, 0, 0);
    XSelectInput(display_, window_, KeyPressMask | ButtonPressMask | StructureNotifyMask);
    XMapWindow(display_, window_);
    for (XEvent e;;) {
      XNextEvent(display_, &e);
      if (e.type == MapNotify) break;
    }
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
  }

  void TearDown() override {
    if (display_) XCloseDisplay(display_);
    if (server_ > 0) {
      kill(server_, SIGTERM);
      waitpid(server_, nullptr, 0);
    }
  }

  // Reads events until `count` key or button presses arrived (or 5 s passed).
  void collect(size_t count) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (keys.size() + buttons.size() < count && std::chrono::steady_clock::now() < until) {
      if (!XPending(display_)) {
        pollfd wait{ConnectionNumber(display_), POLLIN, 0};
        poll(&wait, 1, 100);
        continue;
      }
      XEvent e;
      XNextEvent(display_, &e);
      if (e.type == MappingNotify) {
        XRefreshKeyboardMapping(&e.xmapping);
      } else if (e.type == KeyPress) {
        char text[16];
        KeySym keysym = NoSymbol;
        XLookupString(&e.xkey, text, sizeof text, &keysym, nullptr);
        keys.push_back(keysym);
      } else if (e.type == ButtonPress) {
        buttons.push_back(e.xbutton.button);
      }
    }
  }

  pid_t server_ = 0;
  std::string name_;
  Display* display_ = nullptr;
  Window window_ = 0;
  std::vector<KeySym> keys;
  std::vector<unsigned> buttons;
};

TEST_F(XvfbTest, MovesThePointer) {
  X11InputSink sink(name_);
  sink.postMouse({MouseKind::moved, {640, 400}}, InputTap::hid);
  Window root, child;
  int rx = 0, ry = 0, wx, wy;
  unsigned mask;
  XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rx, &ry, &wx, &wy, &mask);
  EXPECT_EQ(rx, 640);
  EXPECT_EQ(ry, 400);
}

TEST_F(XvfbTest, TypesUnicodeTextAndKeys) {
  X11InputSink sink(name_);
  sink.postKey({0, true, 0, u"h\u00e9llo \u20ac"}, InputTap::hid);
  sink.postKey({0, false, 0, u"h\u00e9llo \u20ac"}, InputTap::hid);
  sink.postKey({36, true, 0, {}}, InputTap::hid);
  sink.postKey({36, false, 0, {}}, InputTap::hid);
  collect(8);
  EXPECT_EQ(keys, (std::vector<KeySym>{XK_h, XK_eacute, XK_l, XK_l, XK_o, XK_space,
                                       0x010020ac, XK_Return}));
}

TEST_F(XvfbTest, ScrollsInWheelClicksCarryingFractions) {
  X11InputSink sink(name_);
  sink.postMouse({MouseKind::moved, {100, 100}}, InputTap::hid);
  sink.postScroll({-90, 0, {}, 0, ScrollPhase::changed, MomentumPhase::none}, InputTap::hid);
  sink.postScroll({20, 0, {}, 0, ScrollPhase::changed, MomentumPhase::none}, InputTap::hid);
  sink.postScroll({20, 0, {}, 0, ScrollPhase::changed, MomentumPhase::none}, InputTap::hid);
  sink.postScroll({0, -30, {}, 0, ScrollPhase::changed, MomentumPhase::none}, InputTap::hid);
  collect(5);
  EXPECT_EQ(buttons, (std::vector<unsigned>{5, 5, 5, 4, 7}));
}

TEST(X11InputSinkKeysTest, EveryKeyOfTheTableHasAKeysym) {
  for (uint16_t code : {0, 11, 29, 42, 50, 36, 76, 51, 117, 116, 121, 122, 111}) {
    EXPECT_NE(X11InputSink::keysymFor(code), 0u) << code;
  }
  EXPECT_EQ(X11InputSink::keysymFor(10), 0u);
  EXPECT_EQ(X11InputSink::keysymForCodePoint('a'), static_cast<unsigned long>('a'));
  EXPECT_EQ(X11InputSink::keysymForCodePoint(0xE9), 0xE9u);
  EXPECT_EQ(X11InputSink::keysymForCodePoint(0x1F600), 0x0101F600u);
}

}  // namespace
}  // namespace kelo::platform
