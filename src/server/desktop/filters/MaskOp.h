#pragma once

#include "platform/Geometry.h"

#include <string>

namespace kelo {

// One painting step over a picture: cover a rectangle with the mask colour and a label, or
// paint the unfiltered picture back into it. Rectangles are normalised, origin top-left.
struct MaskOp {
  enum class Kind { mask, reveal };
  Kind kind = Kind::mask;
  platform::Rect rect;
  std::string label;

  static MaskOp mask(platform::Rect rect, std::string label) { return {Kind::mask, rect, std::move(label)}; }
  static MaskOp reveal(platform::Rect rect) { return {Kind::reveal, rect, {}}; }
  bool operator==(const MaskOp&) const = default;
};

}  // namespace kelo
