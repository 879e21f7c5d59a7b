#pragma once

#include <optional>
#include <string>

#include <sys/types.h>

namespace kelo {

// A private Xvfb for one test: it picks a free display number itself (-displayfd), so tests
// run in parallel. Stopped when dropped.
class XvfbServer {
 public:
  // Whether Xvfb is installed; tests skip without it.
  static bool installed();

  // Starts Xvfb with one screen of that size at depth 24 and waits until it accepts clients.
  // Throws std::runtime_error when it does not come up.
  // With `privateIpc` the server runs in an IPC namespace of its own (through unshare), as
  // one in another container would: it cannot see this process's shared memory.
  explicit XvfbServer(int width = 1920, int height = 1080, bool privateIpc = false);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // ":<n>"
  const std::string& display() const { return display_; }

  // Ends the server at once with SIGKILL, as a crash would (its clients see their
  // connections break), and removes the socket and lock files it leaves behind.
  void kill();

  // Starts openbox on this server, for tests that need a real window manager (EWMH); it
  // stops with the server. False when openbox is not installed. Its readiness is for the
  // test to wait for (the manager announces itself on the root window).
  bool startOpenbox();
  static bool openboxInstalled();

 private:
  pid_t pid_ = -1;
  pid_t windowManager_ = -1;
  std::string windowManagerConfig_;
  std::string display_;
};

}  // namespace kelo
