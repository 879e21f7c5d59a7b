#pragma once

#include "base/text/Json.h"
#include "platform/BGRAPicture.h"
#include "platform/Geometry.h"
#include "platform/WindowList.h"
#include "server/desktop/catalog/WindowCatalog.h"
#include "server/host/http/HTTPRequest.h"
#include "server/video/stills/StillFrame.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kelo {

// One window of the window system, on screen or not.
struct AppWindowRecord {
  uint32_t id = 0;
  int layer = 0;
  platform::Rect bounds;
  double alpha = 1;
  bool onScreen = false;
  bool minimized = false;  // as the window system says
};

// One window as the window list offers it to clients.
struct AppWindowEntry {
  uint32_t id = 0;
  uint32_t display = 0;
  platform::Rect rect;  // normalised to the display
  bool onScreen = false;
  bool minimized = false;
  Json json() const;
};

// The windows of one application, and pictures of a single one of them.
namespace AppWindows {

using Display = WindowCatalog::Display;

// The window a request names.
struct Target {
  int32_t pid = 0;
  AppWindowRecord record;
  AppRef app;
  // For a system overlay window only: the part of it that shows something, in global points.
  std::optional<platform::Rect> content;
};

struct Screenshot {
  JPEGFrame frame;
  uint32_t window = 0;
  std::optional<std::pair<uint32_t, platform::Rect>> bounds;  // display and normalised rectangle
};

// The windows of `pids`, in the given order; windows without an id are left out.
std::vector<AppWindowRecord> records(const std::vector<platform::WindowEntry>& from, const std::set<int32_t>& pids);
// The window with that number and its owner's pid.
std::optional<std::pair<int32_t, AppWindowRecord>> window(uint32_t id);
// The running applications whose id is `bundleId`, ignoring case, in the desktop's order.
std::vector<platform::RunningApp> runningApps(const std::string& bundleId);
std::vector<Display> onlineDisplays();
// The display of `rect` (the first one when it lies on none) and `rect` normalised to it.
std::optional<std::pair<uint32_t, platform::Rect>> placement(const platform::Rect& rect,
                                                             const std::vector<Display>& displays);
// The window of the request's "window" parameter, checked against the hidden applications.
Target requireWindow(const HTTPRequest& request);
// The records worth offering, in the order to offer them. A window is minimized when the window
// system says so or, for one it does not say so of, when `minimized` finds it so.
std::vector<AppWindowEntry> entries(const std::vector<AppWindowRecord>& records,
                                    const std::optional<std::string>& bundleId, const std::vector<Display>& displays,
                                    const std::function<bool(const AppWindowRecord&)>& minimized,
                                    const platform::WindowLevels& levels = {});
// The request's "bundleId" without blanks and tabs at its ends; 400 when nothing is left.
std::string bundleIdParameter(const HTTPRequest& request);
// {"app": ..., "windows": [...]} of the application with that id.
Json list(const std::string& bundleId);
// Pixel size of a picture of a window width × height points large at `scale`, no wider than maxWidth.
std::pair<int, int> windowPictureSize(double width, double height, double scale, int64_t maxWidth);
// The pixels of `part` out of a picture of the rectangle `of`; none when nothing is left.
std::optional<platform::BGRAPicture> cut(const platform::BGRAPicture& picture, const platform::Rect& part,
                                         const platform::Rect& of);
Screenshot screenshot(const HTTPRequest& request);
std::string boundsHeader(const platform::Rect& rect);

}  // namespace AppWindows

}  // namespace kelo
