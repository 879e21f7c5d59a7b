#pragma once

#include "platform/x11/X11Connection.h"

#include <memory>
#include <string>

namespace kelo::platform {

// The desktop's one Composite redirection: every child of the root keeps its contents in a
// pixmap of its own (automatic, so the screen looks the same) for as long as this lives. The
// window pictures read those pixmaps, and the automation border's repaints read what lies
// under it from them. Started before anything of the service is mapped: a pixmap starts as a
// copy of the screen. It costs one pixmap per top-level window.
class X11CompositeRedirect {
 public:
  // Inactive when the display cannot be reached or has no Composite 0.2 (naming pixmaps).
  explicit X11CompositeRedirect(const std::string& displayName);

  bool active() const { return connection_ != nullptr; }
  // The connection that holds the redirection; null when inactive.
  X11Connection* connection() const { return connection_.get(); }

 private:
  std::unique_ptr<X11Connection> connection_;
};

}  // namespace kelo::platform
