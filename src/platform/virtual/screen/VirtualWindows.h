#pragma once

#include "platform/DisplayList.h"
#include "platform/FocusProbe.h"
#include "platform/WindowList.h"
#include "platform/virtual/ax/VirtualAXNode.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace kelo::platform {

class VirtualDisplays;

// A window of the virtual desktop with the colour it is drawn in.
struct VirtualWindow {
  WindowEntry entry;
  uint32_t rgb = 0x808080;  // 0xRRGGBB
  std::optional<VirtualAXNode> ax;  // its accessibility window; none: a bare window element

  bool operator==(const VirtualWindow& other) const {
    return entry.pid == other.entry.pid && entry.id == other.entry.id && entry.layer == other.entry.layer &&
           entry.bounds == other.entry.bounds && entry.alpha == other.entry.alpha && rgb == other.rgb &&
           entry.ownerName == other.entry.ownerName && entry.onScreen == other.entry.onScreen;
  }
};

// The virtual desktop's applications and windows. Displays sit side by side in their list's
// order, the first at the origin, so a window's global points say which display shows it.
class VirtualWindows final : public WindowList, public FocusProbe {
 public:
  explicit VirtualWindows(const VirtualDisplays& displays) : displays_(displays) {}

  std::vector<WindowEntry> onScreen() const override;
  std::vector<WindowEntry> all() const override;
  std::optional<RunningApp> runningApp(int32_t pid) const override;
  std::vector<RunningApp> runningApps() const override;
  std::vector<std::pair<uint32_t, Rect>> displayBounds() const override;
  WindowLevels levels() const override { return WindowLevels(); }
  std::optional<std::string> englishName(const std::string& bundleId) const override;

  std::optional<FocusedElement> focusedElement() const override;
  std::optional<int32_t> frontmostWindowOwner() const override;

  // Windows front-most first.
  void setWindows(std::vector<VirtualWindow> windows);
  std::vector<VirtualWindow> windows() const;
  void setApps(std::vector<RunningApp> apps);
  void setApps(std::vector<VirtualApp> apps);
  std::vector<VirtualApp> apps() const;
  std::optional<int32_t> focusedPid() const;
  void setFocusedPid(std::optional<int32_t> pid);
  // What the focused application's focused element is; none: its window.
  void setFocusedElement(std::optional<FocusedElement> element);
  // Bumped by every change of what the desktop shows.
  uint64_t generation() const;

 private:
  const VirtualDisplays& displays_;
  mutable std::mutex mutex_;
  std::vector<VirtualWindow> windows_;
  std::vector<VirtualApp> apps_;
  std::optional<int32_t> focused_;
  std::optional<FocusedElement> element_;
  uint64_t generation_ = 0;
};

}  // namespace kelo::platform
