#include "server/desktop/catalog/WindowCatalog.h"

#include "platform/Platform.h"
#include "server/desktop/ax/OverlaySurfaces.h"
#include "server/desktop/catalog/AppNames.h"

#include <cmath>
#include <map>

#include <unistd.h>

namespace kelo {

using platform::Rect;

namespace {

const char* const finderBundle = "com.apple.finder";
const char* const windowServer = "Window Server";

bool backdropBundle(const std::optional<std::string>& bundleId) {
  if (!bundleId) return false;
  auto id = lowercased(*bundleId);
  return id == "com.apple.dock" || id == "com.apple.windowmanager" || id == "com.apple.notificationcenterui" ||
         id == "com.apple.controlcenter";
}

bool menuLevel(int layer, const platform::WindowLevels& levels) {
  return layer == levels.mainMenu || layer == levels.status;
}

bool coversADisplay(const Rect& bounds, const std::vector<WindowCatalog::Display>& displays) {
  for (const auto& [id, display] : displays) {
    Rect i = bounds.intersection(display);
    if (!i.null && i.width * i.height >= 0.98 * display.width * display.height) return true;
  }
  return false;
}

// A surface thinner than a point draws nothing anyone sees.
constexpr double minSurfaceSide = 1;

double rounded4(double value) { return std::round(value * 10000) / 10000; }

Rect normalised(const Rect& i, const Rect& d) {
  return Rect{(i.minX() - d.minX()) / d.width, (i.minY() - d.minY()) / d.height, i.width / d.width,
              i.height / d.height};
}

}  // namespace

bool WindowCatalog::isWindowServer(const WindowRecord& record) {
  return !record.bundleId && record.name == windowServer;
}

bool WindowCatalog::isBackdropBundle(const std::optional<std::string>& bundleId) { return backdropBundle(bundleId); }

bool WindowCatalog::isFolded(const std::optional<std::string>& bundleId) {
  return bundleId && lowercased(*bundleId) == "com.apple.dock";
}

Json AppRef::json() const {
  Json out{{"pid", pid}, {"name", name}};
  out["bundleId"] = bundleId ? Json(*bundleId) : Json(nullptr);
  if (englishName && *englishName != name) out["englishName"] = *englishName;
  return out;
}

WindowCatalog::WindowCatalog(std::vector<WindowRecord> records, std::vector<Display> displays,
                             std::optional<AppRef> finder, platform::WindowLevels levels)
    : displays_(std::move(displays)), finder_(std::move(finder)), levels_(levels) {
  for (auto& record : records) {
    if (!(record.alpha > 0) || !(record.bounds.width > 0) || !(record.bounds.height > 0)) continue;
    if (record.layer >= levels_.cursor) continue;
    if (isWindowServer(record) && record.layer != levels_.mainMenu && record.layer != levels_.status &&
        record.layer > levels_.desktopIcon) {
      continue;
    }
    if (isSystemBackdrop(record)) continue;
    records_.push_back(std::move(record));
  }
}

bool WindowCatalog::isSystemBackdrop(const WindowRecord& record) const {
  if (record.layer <= 0 || menuLevel(record.layer, levels_)) return false;
  return backdropBundle(record.bundleId) && coversADisplay(record.bounds, displays_);
}

bool WindowCatalog::isOverlay(const WindowRecord& record) const {
  if (record.layer <= 0 || menuLevel(record.layer, levels_)) return false;
  if (!record.bundleId) return record.name != windowServer;
  auto id = lowercased(*record.bundleId);
  return id != "com.apple.loginwindow" && id.rfind("com.apple.screensaver", 0) != 0;
}

bool WindowCatalog::isSystemMenuBar(const WindowRecord& record) const {
  if (!menuLevel(record.layer, levels_)) return false;
  if (record.bundleId) return lowercased(*record.bundleId).rfind("com.apple.", 0) == 0;
  return record.name == windowServer;
}

WindowCatalog WindowCatalog::current() {
  auto platform = platform::Platform::current();
  auto& list = platform->windows();
  auto snapshot = list.snapshot();
  std::optional<AppRef> finder;
  for (const auto& app : snapshot.apps) {
    if (app.bundleId && *app.bundleId == finderBundle) {
      finder = AppRef{app.pid, std::string(finderBundle), app.name.value_or("Finder"),
                      AppNames::english(std::string(finderBundle))};
      break;
    }
  }
  auto lookup = [&snapshot](int32_t pid) -> std::optional<platform::RunningApp> {
    for (const auto& app : snapshot.apps) {
      if (app.pid == pid) return app;
    }
    return std::nullopt;
  };
  auto displays = list.displayBounds();
  const auto levels = list.levels();
  const auto self = static_cast<int32_t>(::getpid());
  std::optional<int32_t> frontmost;
  for (const auto& window : snapshot.windows) {
    if (window.layer == 0 && window.pid > 0 && window.pid != self) {
      frontmost = window.pid;
      break;
    }
  }
  auto found = records(snapshot.windows, self, lookup, AppNames::english);
  auto resolved = resolvingOverlays(std::move(found), displays, OverlaySurfaces::live, levels);
  WindowCatalog catalog(std::move(resolved), std::move(displays), finder, levels);
  catalog.running_ = std::move(snapshot.apps);
  catalog.frontmost_ = frontmost;
  return catalog;
}

std::vector<WindowRecord> WindowCatalog::resolvingOverlays(std::vector<WindowRecord> records,
                                                           const std::vector<Display>& displays,
                                                           const SurfaceSource& surfaces,
                                                           platform::WindowLevels levels) {
  std::vector<WindowRecord> out;
  for (const auto& record : records) {
    bool candidate = record.alpha > 0 && record.bounds.width > 0 && record.bounds.height > 0 &&
                     record.layer < levels.cursor && record.layer > 0 && !menuLevel(record.layer, levels) &&
                     backdropBundle(record.bundleId) && coversADisplay(record.bounds, displays);
    if (!candidate) {
      out.push_back(record);
      continue;
    }
    std::vector<Rect> others;
    for (const auto& other : records) {
      if (other.pid == record.pid && other.id != record.id) others.push_back(other.bounds);
    }
    size_t kept = 0;
    for (const auto& surface : surfaces(record.pid, record.bounds, others)) {
      Rect i = surface.intersection(record.bounds);
      if (i.null || i.width < minSurfaceSide || i.height < minSurfaceSide) continue;
      WindowRecord copy = record;
      copy.bounds = i;
      out.push_back(std::move(copy));
      ++kept;
    }
    if (kept == 0) out.push_back(record);
  }
  return out;
}

std::vector<WindowRecord> WindowCatalog::records(const std::vector<platform::WindowEntry>& windows, int32_t skipPid,
                                                 const AppLookup& lookup, const EnglishNames& english) {
  std::map<int32_t, std::optional<platform::RunningApp>> apps;
  std::vector<WindowRecord> out;
  for (const auto& window : windows) {
    if (window.pid == skipPid) continue;
    auto found = apps.find(window.pid);
    if (found == apps.end()) found = apps.emplace(window.pid, lookup(window.pid)).first;
    const auto& app = found->second;
    WindowRecord record;
    record.pid = window.pid;
    if (app) record.bundleId = app->bundleId;
    if (app && app->name) {
      record.name = *app->name;
    } else if (window.ownerName) {
      record.name = *window.ownerName;
    } else {
      record.name = "pid " + std::to_string(window.pid);
    }
    record.layer = window.layer;
    record.bounds = window.bounds;
    record.alpha = window.alpha;
    record.id = window.id;
    if (english) record.englishName = english(record.bundleId);
    out.push_back(std::move(record));
  }
  return out;
}

AppRef WindowCatalog::owner(const WindowRecord& record) const {
  if (finder_ && (record.layer <= levels_.desktopIcon || isFolded(record.bundleId) || isWindowServer(record))) {
    return *finder_;
  }
  return AppRef{record.pid, record.bundleId, record.name, record.englishName};
}

std::optional<WindowCatalog::Display> WindowCatalog::display(const Rect& rect) const {
  for (const auto& display : displays_) {
    if (display.second.contains(rect.midX(), rect.midY())) return display;
  }
  std::optional<Display> best;
  double bestArea = 0;
  for (const auto& display : displays_) {
    Rect i = rect.intersection(display.second);
    double area = i.null ? 0 : i.width * i.height;
    if (area > bestArea) {
      bestArea = area;
      best = display;
    }
  }
  return best;
}

std::vector<WindowCatalog::Placed> WindowCatalog::placed(std::optional<uint32_t> only) const {
  std::vector<Placed> out;
  for (const auto& record : records_) {
    auto d = display(record.bounds);
    if (!d || (only && d->first != *only)) continue;
    Rect i = record.bounds.intersection(d->second);
    if (i.null || i.empty() || d->second.empty()) continue;
    out.push_back(Placed{owner(record).pid, d->first, normalised(i, d->second), record.layer});
  }
  return out;
}

std::vector<std::pair<AppRef, int>> WindowCatalog::apps() const {
  std::vector<std::pair<AppRef, int>> out;
  std::set<uint32_t> seen;
  for (const auto& record : records_) {
    if (record.id != 0 && !seen.insert(record.id).second) continue;
    AppRef app = owner(record);
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& entry) { return entry.first.pid == app.pid; });
    if (it != out.end()) {
      it->second += 1;
    } else {
      out.emplace_back(std::move(app), 1);
    }
  }
  return out;
}

std::optional<AppRef> WindowCatalog::focusedApp() const {
  auto platform = platform::Platform::current();
  if (!platform->permissions().accessibility()) return std::nullopt;
  auto& probe = platform->focus();
  std::optional<int32_t> pid;
  if (auto element = probe.focusedElement(); element && element->pid && *element->pid > 0) pid = element->pid;
  if (!pid) pid = frontmost_ ? *frontmost_ : probe.frontmostWindowOwner();
  if (!pid) return std::nullopt;
  std::optional<platform::RunningApp> app;
  for (const auto& running : running_) {
    if (running.pid == *pid) {
      app = running;
      break;
    }
  }
  if (!app) app = platform->windows().runningApp(*pid);
  AppRef ref;
  ref.pid = *pid;
  if (app) ref.bundleId = app->bundleId;
  if (app && app->name) {
    ref.name = *app->name;
  } else {
    ref.name = "pid " + std::to_string(*pid);
    for (const auto& record : records_) {
      if (record.pid == *pid) {
        ref.name = record.name;
        break;
      }
    }
  }
  ref.englishName = AppNames::english(ref.bundleId);
  if (isFolded(ref.bundleId) && finder_) return finder_;
  return ref;
}

Json WindowCatalog::json(std::optional<uint32_t> only, const std::optional<AppRef>& focused) const {
  Json apps = Json::array();
  for (const auto& [app, count] : this->apps()) {
    Json entry = app.json();
    entry["windows"] = count;
    apps.push_back(std::move(entry));
  }
  Json windows = Json::array();
  for (const auto& place : placed(only)) {
    windows.push_back(Json{{"pid", place.pid},
                           {"display", place.display},
                           {"x", rounded4(place.rect.x)},
                           {"y", rounded4(place.rect.y)},
                           {"w", rounded4(place.rect.width)},
                           {"h", rounded4(place.rect.height)},
                           {"layer", place.layer}});
  }
  return Json{{"apps", apps}, {"windows", windows}, {"focused", focused ? focused->json() : Json(nullptr)}};
}

std::vector<MaskOp> WindowCatalog::maskOps(uint32_t displayId, const std::set<std::string>& visible,
                                           const HiddenApps& hidden) const {
  std::vector<MaskOp> ops;
  auto d = std::find_if(displays_.begin(), displays_.end(), [&](const auto& entry) { return entry.first == displayId; });
  if (d == displays_.end()) return ops;
  const Rect bounds = d->second;
  std::set<std::string> allowed;
  for (const auto& entry : visible) allowed.insert(lowercased(entry));
  bool masked = false;
  for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
    const auto& record = *it;
    if (record.layer <= levels_.desktopIcon) continue;
    Rect i = record.bounds.intersection(bounds);
    if (i.null || i.empty() || bounds.empty()) continue;
    Rect rect = normalised(i, bounds);
    AppRef app = owner(record);
    bool isAllowed;
    std::string label;
    if (isSystemMenuBar(record)) {
      isAllowed = true;
    } else if (!app.bundleId) {
      isAllowed = false;
      label = app.name;
    } else if (allowed.count(lowercased(*app.bundleId))) {
      isAllowed = true;
    } else {
      isAllowed = false;
      label = hidden.hides(app.bundleId) ? std::string() : app.name;
    }
    if (!isAllowed) {
      ops.push_back(MaskOp::mask(rect, std::move(label)));
      masked = true;
    } else if (masked) {
      ops.push_back(MaskOp::reveal(rect));
    }
  }
  return ops;
}

}  // namespace kelo
