#pragma once

#include "platform/Geometry.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelo::platform {

// One on-screen window as the window system lists it.
struct WindowEntry {
  int32_t pid = 0;
  std::optional<std::string> ownerName;  // what the window system calls the owner, if anything
  int layer = 0;                         // window level, 0 for ordinary windows
  Rect bounds;                           // global points, origin top-left of the main display
  double alpha = 1;
  uint32_t id = 0;                       // 0 when the window system gives none
  bool onScreen = true;                  // false for hidden, minimized or other-desktop windows
  bool minimized = false;                // the window system itself says the window is iconified
};

// Whether an application may show itself: ordinary, in the background (status items only),
// or never (helpers and agents without any interface).
enum class ActivationPolicy { regular, accessory, prohibited };

// A running application: its id (bundle id on the desktop this came from; the X11 backend
// uses the WM_CLASS class name), its display name in the user's language and in English.
struct RunningApp {
  int32_t pid = 0;
  std::optional<std::string> bundleId;
  std::optional<std::string> name;
  std::optional<std::string> englishName;
  ActivationPolicy policy = ActivationPolicy::regular;
};

// The windows and the applications, read together.
struct WindowSnapshot {
  std::vector<WindowEntry> windows;
  std::vector<RunningApp> apps;
};

// The window levels that matter for filtering, in the backend's numbering. Every backend
// maps its stacking classes onto this order: desktopIcon < 0 < mainMenu < status < cursor.
struct WindowLevels {
  int desktopIcon = -2147483603;
  int mainMenu = 24;
  int status = 25;
  int cursor = 2147483630;
};

class WindowList {
 public:
  virtual ~WindowList() = default;
  // The on-screen windows, front-most first. Empty when the list cannot be read.
  virtual std::vector<WindowEntry> onScreen() const = 0;
  // Every window, on screen or not (minimized, on another desktop), front-most first.
  virtual std::vector<WindowEntry> all() const { return onScreen(); }
  // The window with that number, on screen or not; none when the window system knows none.
  virtual std::optional<WindowEntry> window(uint32_t id) const {
    for (auto& entry : all()) {
      if (entry.id == id) return entry;
    }
    return std::nullopt;
  }
  // The application with that pid; none when no application runs with it.
  virtual std::optional<RunningApp> runningApp(int32_t pid) const = 0;
  // Every running application, in the desktop's order.
  virtual std::vector<RunningApp> runningApps() const = 0;
  // The online displays that mirror no other, with their bounds in global points.
  virtual std::vector<std::pair<uint32_t, Rect>> displayBounds() const = 0;
  virtual WindowLevels levels() const = 0;

  // The windows and applications at one moment. Backends whose two lists come from one read
  // override it, so a snapshot costs one pass.
  virtual WindowSnapshot snapshot() const { return WindowSnapshot{onScreen(), runningApps()}; }
  // The English display name of the application with that id (compared ignoring case); none
  // when it has none or no such application is known.
  virtual std::optional<std::string> englishName(const std::string& bundleId) const = 0;
};

}  // namespace kelo::platform
