#include "platform/x11/X11Connection.h"

#include "platform/Platform.h"

#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <map>
#include <mutex>

namespace kelo::platform {

namespace {

// Windows come and go between listing and reading them: a BadWindow or BadMatch then is an
// answer, not a reason to end the process as Xlib's default handler would.
std::mutex errorsLock;
std::map<Display*, int>& errors() {
  static auto* table = new std::map<Display*, int>();
  return *table;
}

int ignoreErrors(Display* display, XErrorEvent* event) {
  std::lock_guard guard(errorsLock);
  auto it = errors().find(display);
  // Only connections that asked to know keep a record.
  if (it != errors().end() && it->second == 0) it->second = event->error_code;
  return 0;
}

// Xlib calls exit() when this returns, and several threads whose connections broke at once
// would race through exit()'s destructors: it never returns.
int connectionBroke(Display* display) { X11Connection::lost(DisplayString(display)); }

}  // namespace

void X11Connection::initThreads() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(ignoreErrors);
    XSetIOErrorHandler(connectionBroke);
  });
}

namespace {
std::mutex openLock;
}  // namespace

Display* X11Connection::openDisplay(const std::string& name) {
  initThreads();
  std::lock_guard guard(openLock);
  return XOpenDisplay(name.empty() ? nullptr : name.c_str());
}

xcb_connection_t* X11Connection::openXcb(const std::string& name) {
  std::lock_guard guard(openLock);
  return xcb_connect(name.empty() ? nullptr : name.c_str(), nullptr);
}

void X11Connection::lost(const std::string& displayName) { Platform::displayLost("X display " + displayName + " lost"); }

X11Connection::X11Connection(const std::string& name) {
  display_ = openDisplay(name);
  if (!display_) {
    throw PlatformError("cannot open X display \"" + std::string(name.empty() ? XDisplayName(nullptr) : name) +
                        "\" (KELO_PLATFORM=x11)");
  }
  name_ = DisplayString(display_);
}

X11Connection::~X11Connection() {
  if (!display_) return;
  {
    std::lock_guard guard(errorsLock);
    errors().erase(display_);
  }
  XCloseDisplay(display_);
}

unsigned long X11Connection::root() const { return DefaultRootWindow(display_); }

void X11Connection::clearError(Display* display) {
  std::lock_guard guard(errorsLock);
  errors()[display] = 0;
}

int X11Connection::lastError(Display* display) {
  std::lock_guard guard(errorsLock);
  auto it = errors().find(display);
  return it == errors().end() ? 0 : it->second;
}

void X11Connection::lock() const { XLockDisplay(display_); }
void X11Connection::unlock() const { XUnlockDisplay(display_); }

}  // namespace kelo::platform
