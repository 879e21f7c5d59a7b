#pragma once

#include <memory>
#include <string>

typedef struct _XDisplay Display;
typedef struct xcb_connection_t xcb_connection_t;

namespace kelo::platform {

// One Xlib connection, closed when dropped. Xlib is made thread-safe before the first one
// opens, X protocol errors of vanished windows are ignored instead of ending the process, and
// a connection that breaks (the X server went away) ends the process in order through
// Platform::displayLost instead of Xlib's exit() on the thread that found it.
class X11Connection {
 public:
  // Throws PlatformError when the display cannot be opened. Empty name: $DISPLAY.
  explicit X11Connection(const std::string& name = "");
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  Display* get() const { return display_; }
  const std::string& name() const { return name_; }
  unsigned long root() const;
  // Serialises use of this connection by several threads of one component.
  void lock() const;
  void unlock() const;

  // Call once before any thread uses Xlib; repeated calls do nothing.
  static void initThreads();
  // Every connection of the process opens through these, Xlib's (after initThreads) and
  // xcb's, one at a time: the X libraries build the authority file's name in one static
  // buffer, which two threads opening at once would write and free together. Empty name:
  // $DISPLAY. Null, or a connection in error, as the libraries answer.
  static Display* openDisplay(const std::string& name);
  static xcb_connection_t* openXcb(const std::string& name);

  // The end of the process for a broken connection to `displayName`, Xlib's or xcb's: logs
  // "X display <name> lost" once, whichever threads find it.
  [[noreturn]] static void lost(const std::string& displayName);

  // Protocol errors are not fatal; a component that must know whether its request failed
  // clears the record, makes the request, syncs, and reads the error code it got (0: none).
  // The record is per connection.
  static void clearError(Display* display);
  static int lastError(Display* display);

 private:
  Display* display_ = nullptr;
  std::string name_;
};

}  // namespace kelo::platform
