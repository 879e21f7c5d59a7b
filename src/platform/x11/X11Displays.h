#pragma once

#include "platform/DisplayList.h"
#include "platform/Geometry.h"
#include "platform/x11/X11Connection.h"

#include <utility>
#include <vector>

namespace kelo::platform {

// The X screen's RandR monitors as displays: ids 1, 2, … in RandR's order, scale 1, kind
// "builtin" for eDP/LVDS/DSI outputs. A server without monitors shows its whole screen as
// display 1.
class X11Displays final : public DisplayList {
 public:
  explicit X11Displays(const X11Connection& connection) : connection_(connection) {}

  std::vector<DisplayInfo> active() const override;
  uint32_t mainDisplay() const override;
  // Each display with its bounds on the root window (pixels = points).
  std::vector<std::pair<DisplayInfo, Rect>> withBounds() const;

 private:
  const X11Connection& connection_;
};

}  // namespace kelo::platform
