#include "platform/x11/X11Desktop.h"

namespace kelo::platform {

X11Desktop::X11Desktop(const std::string& displayName)
    : connection_(displayName), capture_(connection_.name(), displays_, windows_, redirect_),
      input_(connection_.name()),
      inputWatch_(connection_.name()), clipboard_(connection_.name()), escapeGrab_(connection_.name()),
      border_(connection_.name(), redirect_) {}

void X11Desktop::registerBackend() {
  X11Connection::initThreads();
  Platform::registerBackend("x11", [] { return std::make_shared<X11Desktop>(); });
}

}  // namespace kelo::platform
