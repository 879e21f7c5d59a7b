#pragma once

#include "platform/PointerSource.h"
#include "platform/x11/X11Connection.h"

namespace kelo::platform {

// The X pointer: its place on the root window and the cursor picture through XFixes.
class X11Pointer final : public PointerSource {
 public:
  explicit X11Pointer(const X11Connection& connection) : connection_(connection) {}

  std::optional<PointerLocation> location() override;
  std::optional<SystemCursorPicture> cursorPicture() override;

 private:
  const X11Connection& connection_;
};

}  // namespace kelo::platform
