#pragma once

#include "platform/PointerSource.h"
#include "platform/x11/X11Connection.h"

namespace kelo::platform {

// The X pointer: its root position and, through XFixes, the current cursor picture. X11
// points are pixels.
class X11Pointer final : public PointerSource {
 public:
  explicit X11Pointer(const X11Connection& connection);

  std::optional<PointerLocation> location() override;
  // None without the XFixes extension or when the server gives no image.
  std::optional<SystemCursorPicture> cursorPicture() override;

  // XFixes pixels (premultiplied ARGB in the low 32 bits of each element) as premultiplied
  // RGBA bytes.
  static std::string rgbaFromARGB(const unsigned long* pixels, size_t count);

 private:
  const X11Connection& connection_;
  bool xfixes_ = false;
};

}  // namespace kelo::platform
