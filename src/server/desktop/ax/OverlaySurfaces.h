#pragma once

#include "platform/Geometry.h"
#include "server/desktop/ax/AXElementSource.h"
#include "server/desktop/ax/AXWindows.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace kelo {

// The parts a transparent system window really draws (a panel, a menu, a banner), found in its
// accessibility tree.
namespace OverlaySurfaces {

// The accessibility windows that stand for the window with `bounds`: the one that pairs with
// it, else those inside it (4 points of slack) that pair with none of the owner's `others`.
std::vector<AXWindowInfo> axWindows(int32_t pid, const platform::Rect& bounds,
                                    const std::vector<platform::Rect>& others);

// The walk of one tree: at most `maxNodes` elements, `maxDepth` levels and 16 surfaces. The
// first element below the root small enough (at most 0.6 of `area` each way) is a surface and
// ends its branch; surfaces inside other surfaces are left out.
std::vector<platform::Rect> collect(const AXElementSource::Element& root, AXElementSource& source,
                                    const platform::Rect& area, int maxDepth, int maxNodes,
                                    const std::function<bool()>& expired);

// The surfaces inside the window with `bounds`, at most 0.5 s for all its trees together.
std::vector<platform::Rect> live(int32_t pid, const platform::Rect& bounds, const std::vector<platform::Rect>& others);

// The smallest rectangle holding them all; none for none.
std::optional<platform::Rect> unionOf(const std::vector<platform::Rect>& rects);

}  // namespace OverlaySurfaces

namespace AXHit {

// The process of the accessibility element at a point; none without one above pid 0.
std::optional<int32_t> pid(double x, double y);

}  // namespace AXHit
}  // namespace kelo
