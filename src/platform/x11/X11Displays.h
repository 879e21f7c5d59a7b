#pragma once

#include "platform/DisplayList.h"
#include "platform/Geometry.h"
#include "platform/x11/X11Connection.h"

#include <map>
#include <mutex>
#include <string>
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
  // Each display with its bounds on the root window (pixels = points). Within a
  // DisplayReading, the server is asked once.
  std::vector<std::pair<DisplayInfo, Rect>> withBounds() const;

 private:
  // The server's monitors now: one round trip.
  std::vector<std::pair<DisplayInfo, Rect>> monitors() const;
  // Atom names never change on a server: each is asked for once.
  std::string atomName(unsigned long atom) const;

  const X11Connection& connection_;
  mutable std::mutex namesLock_;
  mutable std::map<unsigned long, std::string> names_;
};

}  // namespace kelo::platform
