#include "platform/virtual/screen/VirtualWindows.h"

#include "platform/virtual/screen/VirtualDisplays.h"

#include <algorithm>
#include <cctype>

namespace kelo::platform {

namespace {

bool sameIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

std::vector<WindowEntry> VirtualWindows::onScreen() const {
  std::lock_guard lock(mutex_);
  std::vector<WindowEntry> out;
  for (const auto& window : windows_) {
    if (window.entry.onScreen) out.push_back(window.entry);
  }
  return out;
}

std::vector<WindowEntry> VirtualWindows::all() const {
  std::lock_guard lock(mutex_);
  std::vector<WindowEntry> out;
  for (const auto& window : windows_) out.push_back(window.entry);
  return out;
}

std::optional<RunningApp> VirtualWindows::runningApp(int32_t pid) const {
  std::lock_guard lock(mutex_);
  for (const auto& app : apps_) {
    if (app.pid == pid) return static_cast<const RunningApp&>(app);
  }
  return std::nullopt;
}

std::vector<RunningApp> VirtualWindows::runningApps() const {
  std::lock_guard lock(mutex_);
  return std::vector<RunningApp>(apps_.begin(), apps_.end());
}

std::optional<std::string> VirtualWindows::englishName(const std::string& bundleId) const {
  std::lock_guard lock(mutex_);
  for (const auto& app : apps_) {
    if (app.bundleId && sameIgnoringCase(*app.bundleId, bundleId)) return app.englishName;
  }
  return std::nullopt;
}

std::vector<VirtualApp> VirtualWindows::apps() const {
  std::lock_guard lock(mutex_);
  return apps_;
}

std::optional<int32_t> VirtualWindows::focusedPid() const {
  std::lock_guard lock(mutex_);
  return focused_;
}

std::vector<std::pair<uint32_t, Rect>> VirtualWindows::displayBounds() const {
  std::vector<std::pair<uint32_t, Rect>> out;
  double x = 0;
  for (const auto& display : displays_.active()) {
    out.emplace_back(display.id, Rect{x, 0, display.width, display.height});
    x += display.width;
  }
  return out;
}

std::optional<FocusedElement> VirtualWindows::focusedElement() const {
  std::lock_guard lock(mutex_);
  if (!focused_) return std::nullopt;
  FocusedElement element;
  if (element_) {
    element = *element_;
  } else {
    element.role = "AXWindow";
  }
  element.pid = *focused_;
  return element;
}

void VirtualWindows::setFocusedPid(std::optional<int32_t> pid) {
  std::lock_guard lock(mutex_);
  focused_ = pid;
}

void VirtualWindows::setFocusedElement(std::optional<FocusedElement> element) {
  std::lock_guard lock(mutex_);
  element_ = std::move(element);
}

std::optional<int32_t> VirtualWindows::frontmostWindowOwner() const {
  std::lock_guard lock(mutex_);
  for (const auto& window : windows_) {
    if (window.entry.layer == 0) return window.entry.pid;
  }
  return std::nullopt;
}

void VirtualWindows::setWindows(std::vector<VirtualWindow> windows) {
  std::lock_guard lock(mutex_);
  windows_ = std::move(windows);
  ++generation_;
}

std::vector<VirtualWindow> VirtualWindows::windows() const {
  std::lock_guard lock(mutex_);
  return windows_;
}

void VirtualWindows::setApps(std::vector<RunningApp> apps) {
  std::vector<VirtualApp> plain;
  for (auto& app : apps) {
    VirtualApp entry;
    static_cast<RunningApp&>(entry) = std::move(app);
    plain.push_back(std::move(entry));
  }
  setApps(std::move(plain));
}

void VirtualWindows::setApps(std::vector<VirtualApp> apps) {
  std::lock_guard lock(mutex_);
  apps_ = std::move(apps);
  ++generation_;
}

uint64_t VirtualWindows::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

}  // namespace kelo::platform
