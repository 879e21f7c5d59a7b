#pragma once

#include "platform/DisplayList.h"
#include "platform/Geometry.h"

#include <optional>
#include <utility>
#include <vector>

namespace kelo::platform {

// One reading of the desktop's displays for the steps of one request on one thread. A still
// asks for the list to resolve its display, to see whether it sleeps, to size its picture and
// to find its area on the screen; where each ask is a round trip to the window system, the
// platform answers the later ones from the first while a reading is open on the thread. The
// next request opens its own and reads the desktop anew. A reading opened inside another
// joins it.
class DisplayReading {
 public:
  DisplayReading();
  ~DisplayReading();
  DisplayReading(const DisplayReading&) = delete;
  DisplayReading& operator=(const DisplayReading&) = delete;

  using Displays = std::vector<std::pair<DisplayInfo, Rect>>;
  // The list read within this thread's open reading; none when no reading is open or nothing
  // was read yet.
  static std::optional<Displays> taken();
  // Keeps `displays` as the open reading's list; nothing without one.
  static void keep(const Displays& displays);
  // Drops what the open reading holds, for a step that waits for the displays to change.
  static void forget();

 private:
  bool outermost_ = false;
  std::optional<Displays> displays_;
};

}  // namespace kelo::platform
