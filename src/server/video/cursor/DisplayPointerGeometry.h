#pragma once

#include "platform/Geometry.h"
#include "platform/PointerSource.h"
#include "server/input/InputEvent.h"

#include <optional>
#include <utility>

namespace kelo {

namespace DisplayPointerGeometry {

struct Normalized {
  double x = 0;
  double y = 0;
  bool onDisplay = false;
  bool operator==(const Normalized&) const = default;
};

// Fractions of the rectangle, clamped to 0...1; the right and bottom edges are outside.
Normalized normalize(const platform::PointerLocation& point, const platform::Rect& in);
// Where an injected event leaves the pointer, as fractions of its display.
std::optional<std::pair<double, double>> position(const InputEvent& after);

}  // namespace DisplayPointerGeometry

}  // namespace kelo
