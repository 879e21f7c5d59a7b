#include "platform/x11/capture/X11CompositeRedirect.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xcomposite.h>

namespace kelo::platform {

X11CompositeRedirect::X11CompositeRedirect(const std::string& displayName) {
  try {
    connection_ = std::make_unique<X11Connection>(displayName);
  } catch (const std::exception&) {
    return;
  }
  Display* display = connection_->get();
  int event = 0, error = 0, major = 0, minor = 2;
  if (!XCompositeQueryExtension(display, &event, &error) || !XCompositeQueryVersion(display, &major, &minor) ||
      (major == 0 && minor < 2)) {
    connection_.reset();
    return;
  }
  XCompositeRedirectSubwindows(display, connection_->root(), CompositeRedirectAutomatic);
  XSync(display, False);
}

}  // namespace kelo::platform
