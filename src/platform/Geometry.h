#pragma once

#include <algorithm>

namespace kelo::platform {

// A rectangle in points or pixels; which origin it uses is the caller's convention.
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double minX() const { return x; }
  double minY() const { return y; }
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  double midX() const { return x + width / 2; }
  double midY() const { return y + height / 2; }
  bool empty() const { return !(width > 0) || !(height > 0); }
  bool contains(double px, double py) const {
    return px >= x && px < maxX() && py >= y && py < maxY();
  }
  // The overlap; none (nullopt-like: width or height 0 and `null` set) when they do not meet.
  Rect intersection(const Rect& other) const {
    double x0 = std::max(x, other.x), y0 = std::max(y, other.y);
    double x1 = std::min(maxX(), other.maxX()), y1 = std::min(maxY(), other.maxY());
    if (x1 < x0 || y1 < y0) return Rect{0, 0, 0, 0, true};
    return Rect{x0, y0, x1 - x0, y1 - y0};
  }
  // Set on the result of an intersection of rectangles that do not meet at all.
  bool null = false;

  bool operator==(const Rect&) const = default;
};

}  // namespace kelo::platform
