#pragma once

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
#include <string>
#include <vector>

extern char** environ;

namespace kelo::platform::test {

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

}  // namespace kelo::platform::test
