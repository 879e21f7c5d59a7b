#include "platform/x11/X11Connection.h"

#include "platform/Platform.h"

#include <X11/Xlib.h>

#include <mutex>

namespace kelo::platform {

namespace {

// Windows come and go between listing and reading them: a BadWindow or BadMatch then is an
// answer, not a reason to end the process as Xlib's default handler would.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

void X11Connection::initThreads() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(ignoreErrors);
  });
}

X11Connection::X11Connection(const std::string& name) {
  initThreads();
  display_ = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!display_) {
    throw PlatformError("cannot open X display \"" + std::string(name.empty() ? XDisplayName(nullptr) : name) +
                        "\" (KELO_PLATFORM=x11)");
  }
  name_ = DisplayString(display_);
}

X11Connection::~X11Connection() {
  if (display_) XCloseDisplay(display_);
}

unsigned long X11Connection::root() const { return DefaultRootWindow(display_); }

void X11Connection::lock() const { XLockDisplay(display_); }
void X11Connection::unlock() const { XUnlockDisplay(display_); }

}  // namespace kelo::platform
