#include "platform/x11/X11Displays.h"

#include "platform/DisplayReading.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <mutex>
#include <string>

namespace kelo::platform {

namespace {

bool builtinName(const std::string& name) {
  for (const char* prefix : {"eDP", "LVDS", "DSI"}) {
    if (name.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

}  // namespace

std::string X11Displays::atomName(unsigned long atom) const {
  if (atom == 0) return {};
  {
    std::lock_guard lock(namesLock_);
    if (auto found = names_.find(atom); found != names_.end()) return found->second;
  }
  std::string name;
  if (char* text = XGetAtomName(connection_.get(), atom)) {
    name = text;
    XFree(text);
  }
  std::lock_guard lock(namesLock_);
  names_[atom] = name;
  return name;
}

std::vector<std::pair<DisplayInfo, Rect>> X11Displays::withBounds() const {
  if (auto taken = DisplayReading::taken()) return *taken;
  auto out = monitors();
  DisplayReading::keep(out);
  return out;
}

std::vector<std::pair<DisplayInfo, Rect>> X11Displays::monitors() const {
  Display* display = connection_.get();
  std::vector<std::pair<DisplayInfo, Rect>> out;
  connection_.lock();
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display, connection_.root(), True, &count);
  for (int i = 0; i < count; ++i) {
    const auto& monitor = monitors[i];
    if (monitor.width <= 0 || monitor.height <= 0) continue;
    DisplayInfo info;
    info.id = static_cast<uint32_t>(i + 1);
    info.width = monitor.width;
    info.height = monitor.height;
    info.scale = 1;
    info.main = monitor.primary != 0;
    // RandR names the automatic monitor of an output after the output ("eDP-1"), which
    // tells the panel kind.
    std::string name = atomName(monitor.name);
    if (builtinName(name)) info.kind = DisplayKind::builtin;
    if (!name.empty()) info.name = name;
    out.emplace_back(info, Rect{static_cast<double>(monitor.x), static_cast<double>(monitor.y),
                                static_cast<double>(monitor.width), static_cast<double>(monitor.height)});
  }
  if (monitors) XRRFreeMonitors(monitors);
  if (out.empty()) {
    DisplayInfo info;
    info.id = 1;
    int screen = DefaultScreen(display);
    info.width = DisplayWidth(display, screen);
    info.height = DisplayHeight(display, screen);
    info.main = true;
    out.emplace_back(info, Rect{0, 0, info.width, info.height});
  }
  connection_.unlock();
  bool anyMain = false;
  for (const auto& entry : out) anyMain = anyMain || entry.first.main;
  if (!anyMain) out.front().first.main = true;
  return out;
}

std::vector<DisplayInfo> X11Displays::active() const {
  std::vector<DisplayInfo> out;
  for (auto& entry : withBounds()) out.push_back(entry.first);
  return out;
}

uint32_t X11Displays::mainDisplay() const {
  for (const auto& display : active()) {
    if (display.main) return display.id;
  }
  return 0;
}

}  // namespace kelo::platform
