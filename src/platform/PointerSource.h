#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kelo::platform {

// The system pointer's location in global display points, origin top-left.
struct PointerLocation {
  double x = 0;
  double y = 0;
  bool operator==(const PointerLocation&) const = default;
};

// The system-wide current cursor picture.
struct SystemCursorPicture {
  // Changes whenever the system's cursor picture changes; an equal serial is the same image.
  uint64_t serial = 0;
  int pixelWidth = 0;
  int pixelHeight = 0;
  std::string rgba;      // premultiplied RGBA, rows top to bottom, pixelWidth * 4 bytes each
  double hotX = 0;       // points from the image's top-left corner
  double hotY = 0;
  double width = 0;      // the image's size in points
  double height = 0;
};

// Where the pointer is and what it looks like, as the window system tells it.
class PointerSource {
 public:
  virtual ~PointerSource() = default;
  // None when the window system gives no location.
  virtual std::optional<PointerLocation> location() = 0;
  // None when the cursor picture cannot be read.
  virtual std::optional<SystemCursorPicture> cursorPicture() = 0;
};

}  // namespace kelo::platform
