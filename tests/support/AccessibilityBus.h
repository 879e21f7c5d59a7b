#pragma once

#include "TempFolder.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kelo {

// A session bus of the test's own with the accessibility bus launched on it, for one X
// display. The launcher keeps its settings in memory, so nothing the tests switch on reaches
// the user's settings. Everything started is stopped, by process id, when dropped.
class AccessibilityBus {
 public:
  // What is not installed for it; empty when everything is.
  static std::string missing();

  // Throws std::runtime_error when the buses do not come up within 10 s.
  explicit AccessibilityBus(const std::string& display);
  ~AccessibilityBus();
  AccessibilityBus(const AccessibilityBus&) = delete;
  AccessibilityBus& operator=(const AccessibilityBus&) = delete;

  const std::string& sessionAddress() const { return address_; }

 private:
  TempFolder folder_{"kelo-atspi"};
  pid_t session_ = -1;
  pid_t launcher_ = -1;
  std::string address_;
};

// A fixture window program on a display and a session bus, in a process group of its own;
// killed by pid when dropped: the GTK window (tests/support/entry/AXFixtureApp.cpp), or the
// plain Xlib one (XClientFixture.cpp). Either says "ready" once its window is mapped.
class AXFixtureApp {
 public:
  // The fixture program's path (built with the tests).
  static std::string program(const std::string& binaryDir) { return binaryDir + "/tests/kelo-ax-fixture"; }
  static std::string xlibProgram(const std::string& binaryDir) { return binaryDir + "/tests/kelo-x-fixture"; }

  // Waits until its window is mapped; throws std::runtime_error when that takes over 30 s.
  AXFixtureApp(const std::string& program, const std::string& display, const std::string& sessionAddress,
               const std::vector<std::string>& args = {});
  ~AXFixtureApp();
  AXFixtureApp(const AXFixtureApp&) = delete;
  AXFixtureApp& operator=(const AXFixtureApp&) = delete;

  pid_t pid() const { return pid_; }
  // SIGSTOP and SIGCONT: an application that stops answering, and answers again.
  void pause();
  void resume();

 private:
  pid_t pid_ = -1;
};

// Polls `ready` every 20 ms until it holds or `limit` passed; for outside processes that
// announce nothing.
bool waitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace kelo
