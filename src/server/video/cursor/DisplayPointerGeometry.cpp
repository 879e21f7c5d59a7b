#include "server/video/cursor/DisplayPointerGeometry.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

namespace kelo {

namespace {

double clamp01(double value) { return std::clamp(value, 0.0, 1.0); }
bool finite(const std::optional<double>& value) { return value && std::isfinite(*value); }

}  // namespace

DisplayPointerGeometry::Normalized DisplayPointerGeometry::normalize(const platform::PointerLocation& p,
                                                                     const platform::Rect& r) {
  if (!(r.width > 0) || !(r.height > 0)) return {};
  return {clamp01((p.x - r.minX()) / r.width), clamp01((p.y - r.minY()) / r.height), r.contains(p.x, p.y)};
}

std::optional<std::pair<double, double>> DisplayPointerGeometry::position(const InputEvent& event) {
  static const std::set<std::string> pointed = {"click", "doubleClick", "rightClick", "move", "scroll", "down", "up"};
  if (!finite(event.x) || !finite(event.y)) return std::nullopt;
  if (pointed.contains(event.type)) return std::pair{clamp01(*event.x), clamp01(*event.y)};
  if (event.type == "drag" && finite(event.dx) && finite(event.dy)) {
    return std::pair{clamp01(*event.x + *event.dx), clamp01(*event.y + *event.dy)};
  }
  return std::nullopt;
}

}  // namespace kelo
