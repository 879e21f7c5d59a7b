#include "server/desktop/catalog/AppNames.h"
#include "server/desktop/catalog/WindowCatalog.h"
#include "server/desktop/menubar/MenuBar.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelo {

using platform::Rect;

namespace {

// A menu-bar window is a strip along the top of its display; anything taller is a panel.
constexpr double menuBarMaxHeight = 80;
// The system draws no status item closer than this to the left of the leftmost listed one, so
// an incomplete list cannot tell such a point from a missed item.
constexpr double statusGap = 40;

}  // namespace

AppRef WindowCatalog::app(int32_t pid, MenuBarSource& source) const {
  for (const auto& record : records_) {
    if (record.pid != pid || isWindowServer(record)) continue;
    if (isFolded(record.bundleId) && finder_) return *finder_;
    return AppRef{record.pid, record.bundleId, record.name, record.englishName};
  }
  auto [bundleId, name] = source.lookupApp(pid);
  if (isFolded(bundleId) && finder_) return *finder_;
  return AppRef{pid, bundleId, name.value_or("pid " + std::to_string(pid)), AppNames::english(bundleId)};
}

std::optional<WindowCatalog::Hit> WindowCatalog::hit(
    uint32_t displayId, double x, double y, const std::function<std::optional<int32_t>(double, double)>& axPid,
    MenuBarSource& source) const {
  auto d = std::find_if(displays_.begin(), displays_.end(), [&](const auto& entry) { return entry.first == displayId; });
  if (d == displays_.end()) return std::nullopt;
  const Rect& bounds = d->second;
  const double px = bounds.minX() + std::min(bounds.width - 0.5, x * bounds.width);
  const double py = bounds.minY() + std::min(bounds.height - 0.5, y * bounds.height);
  std::vector<const WindowRecord*> candidates;
  for (const auto& record : records_) {
    if (record.bounds.contains(px, py)) candidates.push_back(&record);
  }
  if (candidates.empty()) return std::nullopt;
  auto menuLevel = [this](int layer) { return layer == levels_.mainMenu || layer == levels_.status; };
  const WindowRecord& top = *candidates.front();
  auto alongTop = [&](const Rect& strip) {
    return std::abs(strip.minY() - bounds.minY()) < 1 && strip.height <= menuBarMaxHeight;
  };
  if (menuLevel(top.layer) && alongTop(top.bounds)) {
    auto menu = menuBarHit(px, py, top, source, isSystemMenuBar(top));
    if (!menu) return std::nullopt;
    return Hit{menu->first, top.layer, menu->second};
  }
  // A desktop that draws no menu bar of its own: the focused application's menu bar along the
  // top of the display, in its window and not covered there, stands in for the system's.
  if (top.layer == 0 && source.applicationBar && py - bounds.minY() < menuBarMaxHeight) {
    if (auto bar = source.applicationBar();
        bar && bar->pid == top.pid && alongTop(bar->frame) && bar->frame.contains(px, py)) {
      WindowRecord strip = top;
      strip.bounds = bar->frame;
      auto menu = menuBarHit(px, py, strip, source, true);
      if (!menu) return std::nullopt;
      return Hit{menu->first, top.layer, menu->second};
    }
  }
  if (isOverlay(top)) {
    if (auto pid = axPid(px, py)) {
      for (const auto* candidate : candidates) {
        if (candidate->pid == *pid) return Hit{owner(*candidate), candidate->layer, std::nullopt};
        bool stop = candidate->layer < 1 || menuLevel(candidate->layer) || isWindowServer(*candidate);
        if (candidate->bundleId) {
          auto id = lowercased(*candidate->bundleId);
          stop = stop || id == "com.apple.loginwindow" || id.rfind("com.apple.screensaver", 0) == 0;
        }
        if (stop) break;
      }
    }
  }
  return Hit{owner(top), top.layer, std::nullopt};
}

std::optional<std::pair<AppRef, MenuBarArea>> WindowCatalog::menuBarHit(double x, double y, const WindowRecord& top,
                                                                        MenuBarSource& source) const {
  return menuBarHit(x, y, top, source, isSystemMenuBar(top));
}

std::optional<std::pair<AppRef, MenuBarArea>> WindowCatalog::menuBarHit(double x, double y, const WindowRecord& top,
                                                                        MenuBarSource& source, bool system) const {
  const auto ax = source.probe(x, y);
  if (std::holds_alternative<MenuBarAX::Unavailable>(ax)) {
    if (system) return std::nullopt;
    return std::make_pair(app(top.pid, source), MenuBarArea::statusItem);
  }
  const auto list = source.statusItems();
  for (const auto& item : list.items) {
    if (item.frame.contains(x, y)) return std::make_pair(app(item.pid, source), MenuBarArea::statusItem);
  }
  if (auto* item = std::get_if<MenuBarAX::MenuItem>(&ax)) {
    if (item->first) {
      return std::make_pair(AppRef{item->pid, std::string("com.apple.AppleMenu"), "Apple menu", std::nullopt},
                            MenuBarArea::appleMenu);
    }
    return std::make_pair(app(item->pid, source), MenuBarArea::appMenu);
  }
  if (auto* extras = std::get_if<MenuBarAX::Extras>(&ax)) {
    return std::make_pair(app(extras->pid, source), MenuBarArea::statusItem);
  }
  if (!system) return std::make_pair(app(top.pid, source), MenuBarArea::statusItem);
  if (!list.complete) {
    double leftmost = std::numeric_limits<double>::infinity();
    bool any = false;
    for (const auto& item : list.items) {
      Rect i = item.frame.intersection(top.bounds);
      if (i.null) continue;
      any = true;
      leftmost = std::min(leftmost, item.frame.minX());
    }
    if (!any || !(x < leftmost - statusGap)) return std::nullopt;
  }
  std::optional<int32_t> pid;
  if (auto* space = std::get_if<MenuBarAX::BarSpace>(&ax)) {
    pid = space->pid;
  } else {
    pid = source.focusedPid();
    if (!pid) {
      for (const auto& record : records_) {
        if (record.layer == 0) {
          pid = record.pid;
          break;
        }
      }
    }
  }
  if (!pid) return std::nullopt;
  return std::make_pair(app(*pid, source), MenuBarArea::bar);
}

}  // namespace kelo
