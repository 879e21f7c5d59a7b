#pragma once

#include "base/text/Json.h"
#include "platform/Geometry.h"
#include "platform/WindowList.h"
#include "server/desktop/filters/HiddenApps.h"
#include "server/desktop/filters/MaskOp.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kelo {

struct MenuBarSource;
enum class MenuBarArea : int;

// One on-screen window with its owning application.
struct WindowRecord {
  int32_t pid = 0;
  std::optional<std::string> bundleId;
  std::string name;
  int layer = 0;
  platform::Rect bounds;
  double alpha = 1;
  uint32_t id = 0;
  std::optional<std::string> englishName;
};

// An application as the catalog reports it.
struct AppRef {
  int32_t pid = 0;
  std::optional<std::string> bundleId;
  std::string name;
  std::optional<std::string> englishName;

  Json json() const;
  bool operator==(const AppRef&) const = default;
};

// A snapshot of the on-screen windows, the displays and the desktop-owning application.
// A plain value, built afresh per request.
class WindowCatalog {
 public:
  using Display = std::pair<uint32_t, platform::Rect>;
  struct Placed {
    int32_t pid = 0;
    uint32_t display = 0;
    platform::Rect rect;  // normalised to the display, origin top-left
    int layer = 0;
  };
  using AppLookup = std::function<std::optional<platform::RunningApp>(int32_t pid)>;
  using EnglishNames = std::function<std::optional<std::string>(const std::optional<std::string>& bundleId)>;
  // The rectangles a backdrop window of `pid` with `bounds` really draws; `others` are the
  // bounds of the owner's other windows.
  using SurfaceSource = std::function<std::vector<platform::Rect>(int32_t pid, const platform::Rect& bounds,
                                                                  const std::vector<platform::Rect>& others)>;
  // What lies under a point: the application, its window's level and, on the menu bar, which
  // part of it.
  struct Hit {
    AppRef app;
    int layer = 0;
    std::optional<MenuBarArea> menuBar;
  };

  // Keeps only the records that count.
  WindowCatalog(std::vector<WindowRecord> records, std::vector<Display> displays, std::optional<AppRef> finder,
                platform::WindowLevels levels = {});

  // A fresh snapshot of the platform's windows, this process's own left out. Never fails.
  static WindowCatalog current();
  // Records from the window system's list; windows of `skipPid` are left out, the owner of
  // each pid is looked up once.
  static std::vector<WindowRecord> records(const std::vector<platform::WindowEntry>& windows, int32_t skipPid,
                                           const AppLookup& lookup, const EnglishNames& english = {});
  // Full-screen backdrops of the system's overlay applications replaced, in place, by one copy
  // per surface they draw (all sharing the window id); left as they are without surfaces.
  static std::vector<WindowRecord> resolvingOverlays(std::vector<WindowRecord> records,
                                                     const std::vector<Display>& displays,
                                                     const SurfaceSource& surfaces,
                                                     platform::WindowLevels levels = {});

  const std::vector<WindowRecord>& records() const { return records_; }
  const std::vector<Display>& displays() const { return displays_; }
  const std::optional<AppRef>& finder() const { return finder_; }
  const platform::WindowLevels& levels() const { return levels_; }

  std::optional<Display> display(const platform::Rect& rect) const;
  std::vector<Placed> placed(std::optional<uint32_t> display) const;
  std::vector<std::pair<AppRef, int>> apps() const;
  AppRef owner(const WindowRecord& record) const;
  std::optional<AppRef> focusedApp() const;
  Json json(std::optional<uint32_t> display, const std::optional<AppRef>& focused) const;
  // The painting steps that leave only the visible applications' windows uncovered.
  std::vector<MaskOp> maskOps(uint32_t display, const std::set<std::string>& visible, const HiddenApps& hidden) const;

  bool isSystemBackdrop(const WindowRecord& record) const;
  // A window of the window server process itself (no bundle id, that owner name).
  static bool isWindowServer(const WindowRecord& record);
  // An application of the system whose full-screen windows are backdrops (Dock, overlays).
  static bool isBackdropBundle(const std::optional<std::string>& bundleId);
  // An application whose windows belong to the desktop (the Dock).
  static bool isFolded(const std::optional<std::string>& bundleId);
  // A floating window above the ordinary ones that is neither a menu bar nor the system's own.
  bool isOverlay(const WindowRecord& record) const;
  // The system's menu bar or one of its status windows.
  bool isSystemMenuBar(const WindowRecord& record) const;

  // The hit at (x, y), normalised to the display; none when nothing is there or it cannot be
  // told. `axPid` names the owner of the accessibility element at a global point.
  std::optional<Hit> hit(uint32_t display, double x, double y,
                         const std::function<std::optional<int32_t>(double x, double y)>& axPid,
                         MenuBarSource& source) const;
  std::optional<std::pair<AppRef, MenuBarArea>> menuBarHit(double x, double y, const WindowRecord& top,
                                                           MenuBarSource& source) const;

 private:
  AppRef app(int32_t pid, MenuBarSource& source) const;
  // `system`: `top` is the system's menu bar, or stands in for it.
  std::optional<std::pair<AppRef, MenuBarArea>> menuBarHit(double x, double y, const WindowRecord& top,
                                                           MenuBarSource& source, bool system) const;

  std::vector<WindowRecord> records_;
  std::vector<Display> displays_;
  std::optional<AppRef> finder_;
  platform::WindowLevels levels_;
  // The running applications of the snapshot and the owner of its front-most ordinary window,
  // when it came from one: the focus is then told without asking the window system again.
  std::vector<platform::RunningApp> running_;
  std::optional<std::optional<int32_t>> frontmost_;
};

}  // namespace kelo
