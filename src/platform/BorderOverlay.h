#pragma once

#include "platform/BGRAPicture.h"

#include <string>

namespace kelo::platform {

// The frame drawn around every screen while an agent drives the desktop: an orange ring with
// a capsule at the top that carries `text`. Its windows belong to this process, so captures
// that leave out the process's own windows never show it. The backend keeps one per display
// and rebuilds them when the displays change while shown.
class BorderOverlay {
 public:
  virtual ~BorderOverlay() = default;
  // Shows (or rebuilds with a new text) the border on every display. `capsule` is the capsule
  // drawn with its text, to put at the top middle of each display; `text` names the windows.
  virtual void show(const std::string& text, const BGRAPicture& capsule) = 0;
  virtual void hide() = 0;
};

}  // namespace kelo::platform
