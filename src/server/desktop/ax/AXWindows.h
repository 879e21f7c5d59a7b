#pragma once

// The accessibility windows of a process, and which window-server window each stands for: the
// bridge between the two lists that the window catalog and the hit test join.

#include "platform/Accessibility.h"
#include "platform/Geometry.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace kelo {

struct AXWindowInfo {
  platform::AXElement element;
  platform::Rect frame;
  bool minimized = false;
};

namespace AXWindows {

// The accessibility windows of a process that have a frame, in the application's order. An
// unreadable list is empty; unless `quiet` it is logged, as are windows left out.
std::vector<AXWindowInfo> list(int32_t pid, bool quiet);

}  // namespace AXWindows

// Which window-server window an accessibility window stands for.
namespace AXWindowMatch {

// Window frames and accessibility frames may differ by this much (points) on each of x, y,
// width and height and still be the same window.
constexpr double tolerance = 4;

bool pairs(const platform::Rect& a, const platform::Rect& b);
// The closest candidate within the tolerance (smallest sum of the four differences; the
// earlier on a tie); none when no candidate pairs.
std::optional<size_t> best(const platform::Rect& target, const std::vector<platform::Rect>& candidates);

}  // namespace AXWindowMatch
}  // namespace kelo
