#include "platform/virtual/screen/VirtualBorderOverlay.h"

#include <unistd.h>

namespace kelo::platform {

void VirtualBorderOverlay::show(const std::string& text, const BGRAPicture&) {
  std::lock_guard lock(mutex_);
  text_ = text;
  rebuild(text_);
}

void VirtualBorderOverlay::hide() {
  std::lock_guard lock(mutex_);
  text_.reset();
  rebuild(text_);
}

void VirtualBorderOverlay::displaysChanged() {
  std::lock_guard lock(mutex_);
  if (text_) rebuild(text_);
}

std::optional<std::string> VirtualBorderOverlay::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

void VirtualBorderOverlay::rebuild(const std::optional<std::string>& text) {
  const auto me = static_cast<int32_t>(::getpid());
  std::vector<VirtualWindow> windows;
  if (text) {
    // A process with windows is an application of the desktop, which captures can leave out.
    if (!windows_.runningApp(me)) {
      auto apps = windows_.runningApps();
      apps.push_back(RunningApp{me, std::string(bundleId), std::string("Kelo Desk")});
      windows_.setApps(std::move(apps));
    }
    uint32_t id = firstWindowId;
    for (const auto& [display, bounds] : windows_.displayBounds()) {
      VirtualWindow border;
      border.entry.id = id++;
      border.entry.pid = me;
      border.entry.layer = 999;
      border.entry.bounds = bounds;
      border.entry.alpha = 1;
      border.rgb = orange;
      windows.push_back(border);
    }
  }
  for (auto& window : windows_.windows()) {
    bool ours = window.entry.pid == me && window.entry.id >= firstWindowId &&
                window.entry.id < firstWindowId + 0x10000;
    if (!ours) windows.push_back(std::move(window));
  }
  windows_.setWindows(std::move(windows));
}

}  // namespace kelo::platform
