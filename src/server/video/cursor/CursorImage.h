#pragma once

#include <cstdint>
#include <string>

namespace kelo {

// A cursor picture in premultiplied RGBA, rows top to bottom.
struct CursorImage {
  int width = 0;
  int height = 0;
  int hotspotX = 0;
  int hotspotY = 0;
  std::string rgba;  // width * height * 4 bytes
  // Rows from the first to the last row with any visible pixel; 0 when fully transparent.
  int visibleHeight = 0;

  // The built-in arrow (black body, white outline) at `unit` pixels per arrow unit.
  static CursorImage makeArrow(double unit);
  // The arrow whose visible height comes closest to `visibleHeight` (at least 8).
  static CursorImage arrow(int visibleHeight);

  bool operator==(const CursorImage&) const = default;
};

}  // namespace kelo
