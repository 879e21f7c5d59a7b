#pragma once

#include "platform/Geometry.h"
#include "platform/WindowList.h"

#include <optional>
#include <string>
#include <vector>

namespace kelo::platform {

// One element of a virtual application's accessibility tree.
struct VirtualAXNode {
  std::optional<std::string> role;
  std::optional<std::string> subrole;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> placeholder;
  std::optional<Rect> frame;
  std::optional<bool> enabled;
  std::optional<bool> focused;
  bool selectable = false;  // its "AXSelected" can be set
  std::vector<std::string> actions;
  std::optional<bool> minimized;
  std::vector<VirtualAXNode> children;
};

// A running application of the virtual desktop with what its accessibility interface shows.
struct VirtualApp : RunningApp {
  // Every accessibility call to it takes this long; one that would pass its deadline fails
  // "cannot complete" when the deadline comes.
  double axDelay = 0;
  // Every accessibility call to it fails with this code.
  std::optional<int> axError;
  std::optional<VirtualAXNode> menuBar;    // its first item is the system menu
  std::optional<VirtualAXNode> extrasBar;  // its children are status items
};

}  // namespace kelo::platform
