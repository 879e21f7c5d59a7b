#include "server/desktop/ax/OverlaySurfaces.h"

#include "platform/Platform.h"
#include "server/desktop/ax/LiveAXSource.h"

#include <algorithm>

namespace kelo {

using platform::Rect;

namespace {

constexpr size_t maxSurfaces = 16;
constexpr double surfaceShare = 0.6;
constexpr double budgetSeconds = 0.5;

Rect inset(const Rect& r, double d) { return Rect{r.x + d, r.y + d, r.width - 2 * d, r.height - 2 * d}; }

bool inside(const Rect& inner, const Rect& outer) {
  return inner.minX() >= outer.minX() && inner.minY() >= outer.minY() && inner.maxX() <= outer.maxX() &&
         inner.maxY() <= outer.maxY();
}

}  // namespace

std::vector<AXWindowInfo> OverlaySurfaces::axWindows(int32_t pid, const Rect& bounds, const std::vector<Rect>& others) {
  auto windows = AXWindows::list(pid, true);
  std::vector<Rect> frames;
  for (const auto& window : windows) frames.push_back(window.frame);
  if (auto best = AXWindowMatch::best(bounds, frames)) return {windows[*best]};
  std::vector<AXWindowInfo> out;
  const Rect grown = inset(bounds, -AXWindowMatch::tolerance);
  for (const auto& window : windows) {
    if (!inside(window.frame, grown)) continue;
    bool other = std::any_of(others.begin(), others.end(), [&](const Rect& r) { return AXWindowMatch::pairs(window.frame, r); });
    if (!other) out.push_back(window);
  }
  return out;
}

std::vector<Rect> OverlaySurfaces::collect(const AXElementSource::Element& root, AXElementSource& source,
                                           const Rect& area, int maxDepth, int maxNodes,
                                           const std::function<bool()>& expired) {
  std::vector<Rect> surfaces;
  if (maxNodes <= 0) return surfaces;
  std::vector<std::pair<AXElementSource::Element, int>> stack;
  std::pair<AXElementSource::Element, int> current{root, 0};
  int visited = 0;
  for (;;) {
    if (surfaces.size() >= maxSurfaces || expired()) break;
    ++visited;
    if (auto info = source.info(current.first)) {
      bool descend = true;
      if (info->frame) {
        Rect r = info->frame->intersection(area);
        if (r.null || r.width < 1 || r.height < 1) {
          descend = false;
        } else if (current.second >= 1 && r.width <= surfaceShare * area.width &&
                   r.height <= surfaceShare * area.height) {
          if (std::find(surfaces.begin(), surfaces.end(), r) == surfaces.end()) surfaces.push_back(r);
          descend = false;
        }
      }
      if (descend && current.second < maxDepth) {
        auto children = source.children(current.first);
        for (auto it = children.rbegin(); it != children.rend(); ++it) stack.emplace_back(*it, current.second + 1);
      }
    }
    if (stack.empty() || visited >= maxNodes) break;
    current = stack.back();
    stack.pop_back();
  }
  std::vector<Rect> out;
  for (const auto& surface : surfaces) {
    bool within = std::any_of(surfaces.begin(), surfaces.end(),
                              [&](const Rect& other) { return !(other == surface) && inside(surface, other); });
    if (!within) out.push_back(surface);
  }
  return out;
}

std::vector<Rect> OverlaySurfaces::live(int32_t pid, const Rect& bounds, const std::vector<Rect>& others) {
  auto platform = platform::Platform::current();
  if (!platform->permissions().accessibility()) return {};
  auto& ax = platform->accessibility();
  Clock& clock = ax.clock();
  const double deadline = clock.now() + budgetSeconds;
  LiveAXSource source(ax);
  std::vector<Rect> out;
  for (const auto& window : axWindows(pid, bounds, others)) {
    auto found = collect(window.element, source, bounds, 8, 150, [&] { return clock.now() >= deadline; });
    out.insert(out.end(), found.begin(), found.end());
  }
  return out;
}

std::optional<Rect> OverlaySurfaces::unionOf(const std::vector<Rect>& rects) {
  if (rects.empty()) return std::nullopt;
  Rect out = rects.front();
  for (const auto& r : rects) {
    double x0 = std::min(out.minX(), r.minX()), y0 = std::min(out.minY(), r.minY());
    double x1 = std::max(out.maxX(), r.maxX()), y1 = std::max(out.maxY(), r.maxY());
    out = Rect{x0, y0, x1 - x0, y1 - y0};
  }
  return out;
}

std::optional<int32_t> AXHit::pid(double x, double y) {
  auto platform = platform::Platform::current();
  if (!platform->permissions().accessibility()) return std::nullopt;
  auto& ax = platform->accessibility();
  auto element = ax.elementAt(x, y, ax.clock().now() + axMessagingTimeout);
  if (!element.ok()) return std::nullopt;
  auto owner = ax.pid(element.value);
  if (!owner.ok() || owner.value <= 0) return std::nullopt;
  return owner.value;
}

}  // namespace kelo
