#pragma once

#include "platform/FocusProbe.h"
#include "platform/WindowList.h"
#include "platform/x11/DesktopEntries.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/X11Displays.h"
#include "platform/x11/X11PropertyWatch.h"

#include <map>
#include <mutex>

namespace kelo::platform {

// Windows of an EWMH window manager (_NET_CLIENT_LIST_STACKING, _NET_WM_PID, WM_CLASS). An
// application's id is its WM_CLASS class name; window types and states map onto the levels
// desktop < normal < above < dock (menu bar) < notification (status). Without a window
// manager the mapped top-level windows stand in, bottom to top. Application names come from
// the desktop entry of the class, in the user's message locale and in English.
class X11Windows final : public WindowList, public FocusProbe {
 public:
  X11Windows(const X11Connection& connection, const X11Displays& displays)
      : connection_(connection), displays_(displays), clientList_(connection.name(), "_NET_CLIENT_LIST_STACKING") {}

  std::vector<WindowEntry> onScreen() const override;
  // Every client of the window manager: other desktops and iconified ones too (not viewable).
  std::vector<WindowEntry> all() const override;
  // One window by number, in one look at it rather than a pass over all of them.
  std::optional<WindowEntry> window(uint32_t id) const override;
  std::optional<RunningApp> runningApp(int32_t pid) const override;
  std::vector<RunningApp> runningApps() const override;
  std::vector<std::pair<uint32_t, Rect>> displayBounds() const override;
  WindowLevels levels() const override { return WindowLevels(); }
  WindowSnapshot snapshot() const override;
  std::optional<std::string> englishName(const std::string& bundleId) const override;

  std::optional<FocusedElement> focusedElement() const override;
  std::optional<int32_t> frontmostWindowOwner() const override;

  // One listed window with its owning application, front-most first.
  struct Listed {
    WindowEntry entry;
    std::optional<std::string> className;
  };
  std::vector<Listed> list(bool unviewable = false) const;
  // Just the managed windows and their pids, bottom to top: one request per window instead of
  // the several that list() makes, and none while the window manager's list stays the same.
  std::vector<std::pair<uint32_t, int32_t>> clients() const;

  // A process's client windows with their titles, for pairing them with its accessibility
  // windows.
  struct Titled {
    WindowEntry entry;
    std::string title;
  };
  std::vector<Titled> titled(int32_t pid) const;
  // Whether the window manager keeps the window on a desktop (workspace) other than the one shown.
  bool onOtherDesktop(uint32_t id) const;

 private:
  RunningApp app(int32_t pid, const std::optional<std::string>& className) const;
  std::vector<RunningApp> apps(const std::vector<Listed>& listed) const;

  const X11Connection& connection_;
  const X11Displays& displays_;
  DesktopEntries entries_;
  const std::string locale_ = messageLocale();
  // The client list as last read, kept while the root's property is unchanged.
  mutable X11PropertyWatch clientList_;
  mutable std::mutex clientsMutex_;
  mutable std::optional<uint64_t> clientsVersion_;
  mutable std::vector<std::pair<uint32_t, int32_t>> clients_;
  mutable std::mutex namesMutex_;
  // Class to (name, English name); entries are read once, so a class is looked up once.
  mutable std::map<std::string, std::pair<std::optional<std::string>, std::optional<std::string>>> names_;
};

}  // namespace kelo::platform
