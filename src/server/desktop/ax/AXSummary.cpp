#include "server/desktop/ax/AXSummary.h"

#include "base/Log.h"
#include "platform/Platform.h"
#include "server/desktop/ax/AXWindows.h"
#include "server/desktop/ax/LiveAXSource.h"
#include "server/desktop/ax/OverlaySurfaces.h"
#include "server/host/http/HTTPError.h"
#include "server/host/state/ScreenHost.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>

namespace kelo {

using platform::Rect;

namespace {

// A menu-bar item is in a window only where applications draw their menu bars in their windows
// (X11 toolkits): there it is pressed like any menu item.
const std::set<std::string_view> actionableRoles{
    "AXButton",      "AXTextField",  "AXTextArea", "AXComboBox", "AXSearchField",        "AXLink",     "AXRadioButton",
    "AXCheckBox",    "AXPopUpButton", "AXMenuButton", "AXTab",   "AXDisclosureTriangle", "AXMenuItem", "AXMenuBarItem"};
const std::set<std::string_view> pressableRoles{"AXButton",      "AXLink",     "AXMenuButton", "AXPopUpButton",
                                                "AXRadioButton", "AXCheckBox", "AXMenuItem",   "AXTab",
                                                "AXMenuBarItem"};
const std::set<std::string_view> clippingRoles{"AXScrollArea"};

constexpr int defaultLimit = 60;
constexpr int mostElements = 200;
constexpr int deepest = 15;
constexpr double walkSeconds = 2;

double rounded4(double value) { return std::round(value * 10000) / 10000; }

bool qualifies(const AXNodeInfo& node, int depth, bool insidePressable) {
  if (depth < 1 || !node.role) return false;
  const std::string& role = *node.role;
  if (actionableRoles.count(role)) return true;
  if (role == "AXRow" || role == "AXCell") return node.selectable;
  if (role == "AXGroup") return node.pressable && node.label();
  if (role == "AXStaticText") return !insidePressable && node.label();
  return false;
}

// x,y w×h with every number cut to an integer, as the pairing log writes rectangles.
std::string written(const Rect& r) {
  auto whole = [](double v) { return std::to_string(static_cast<long long>(std::trunc(v))); };
  return whole(r.x) + "," + whole(r.y) + " " + whole(r.width) + "\u00D7" + whole(r.height);
}

std::optional<AXSummary::Element> applicationFocus(int32_t pid) {
  auto& ax = platform::Platform::current()->accessibility();
  auto read = ax.attribute(ax.application(pid), "AXFocusedUIElement", ax.clock().now() + axMessagingTimeout);
  if (!read.ok()) return std::nullopt;
  if (auto* element = std::get_if<platform::AXElement>(&read.value)) return *element;
  return std::nullopt;
}

Json overlayAnswer(const AppWindows::Target& target, int limit) {
  auto platform = platform::Platform::current();
  std::vector<Rect> others;
  for (const auto& record : AppWindows::records(platform->windows().onScreen(), {target.pid})) {
    if (record.id != target.record.id) others.push_back(record.bounds);
  }
  auto windows = OverlaySurfaces::axWindows(target.pid, target.record.bounds, others);
  const std::string id = std::to_string(target.record.id);
  if (windows.empty()) throw HTTPError(404, "window " + id + " has no Accessibility window right now");
  Clock& clock = platform->accessibility().clock();
  const double deadline = clock.now() + walkSeconds;
  auto expired = [&] { return clock.now() >= deadline; };
  const Rect walk = target.content.value_or(target.record.bounds);
  LiveAXSource source(platform->accessibility());
  AXSummary::Result summary;
  bool stopped = false;
  for (const auto& window : windows) {
    const int held = static_cast<int>(summary.elements.size());
    if (held >= limit || expired()) {
      stopped = true;
      break;
    }
    auto part = AXSummary::collect(window.element, source, walk, limit - held, deepest, expired);
    for (auto& element : part.elements) {
      element.i += held;
      summary.elements.push_back(std::move(element));
    }
    summary.nodes.insert(summary.nodes.end(), part.nodes.begin(), part.nodes.end());
    if (part.truncated) {
      stopped = true;
      break;
    }
  }
  summary.truncated = stopped;
  return AXSummary::json(target, summary, source);
}

}  // namespace

Json AXSummaryElement::json() const {
  Json out{{"i", i},
           {"role", role},
           {"x", rounded4(rect.minX())},
           {"y", rounded4(rect.minY())},
           {"w", rounded4(rect.width)},
           {"h", rounded4(rect.height)},
           {"enabled", enabled},
           {"focused", focused}};
  if (subrole) out["subrole"] = *subrole;
  if (title) out["title"] = *title;
  return out;
}

namespace AXSummary {

Result collect(const Element& root, AXElementSource& source, const Rect& window, int max, int maxDepth,
               const std::function<bool()>& expired) {
  struct Entry {
    Element element;
    int depth;
    Rect clip;
    bool insidePressable;
  };
  std::vector<Entry> stack{{root, 0, window, false}};
  Result result;
  const bool windowHasArea = window.width > 0 && window.height > 0;
  while (!stack.empty()) {
    if (static_cast<int>(result.elements.size()) >= max || expired()) {
      result.truncated = true;
      return result;
    }
    Entry entry = stack.back();
    stack.pop_back();
    auto node = source.info(entry.element);
    if (!node) continue;
    if (qualifies(*node, entry.depth, entry.insidePressable) && node->frame) {
      Rect shown = node->frame->intersection(entry.clip);
      if (!shown.null) shown = shown.intersection(window);
      if (!shown.null && shown.width >= 1 && shown.height >= 1 && windowHasArea) {
        AXSummaryElement element;
        element.i = static_cast<int>(result.elements.size()) + 1;
        element.role = *node->role;
        element.subrole = node->subrole;
        element.title = node->label();
        element.enabled = node->enabled;
        element.focused = node->focused;
        element.rect = Rect{(shown.minX() - window.minX()) / window.width, (shown.minY() - window.minY()) / window.height,
                            shown.width / window.width, shown.height / window.height};
        result.elements.push_back(std::move(element));
        result.nodes.push_back(entry.element);
      }
    }
    if (entry.depth >= maxDepth) continue;
    Rect clip = entry.clip;
    if (node->role && clippingRoles.count(*node->role) && node->frame) {
      clip = clip.intersection(*node->frame);
      if (clip.null || !(clip.width > 0) || !(clip.height > 0)) continue;
    }
    const bool inside = entry.insidePressable ||
                        (node->role && (pressableRoles.count(*node->role) || (*node->role == "AXGroup" && node->pressable)));
    auto children = source.children(entry.element);
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back({*it, entry.depth + 1, clip, inside});
  }
  return result;
}

std::optional<int> focusedIndex(const Result& result, const std::optional<Element>& focusedElement,
                                const AXElementSource& source) {
  for (const auto& element : result.elements) {
    if (element.focused) return element.i;
  }
  if (!focusedElement) return std::nullopt;
  for (size_t n = 0; n < result.nodes.size(); ++n) {
    if (source.same(result.nodes[n], *focusedElement)) return static_cast<int>(n) + 1;
  }
  return std::nullopt;
}

Json json(const AppWindows::Target& target, const Result& result, const AXElementSource& source) {
  auto focus = focusedIndex(result, applicationFocus(target.pid), source);
  Json elements = Json::array();
  for (const auto& element : result.elements) elements.push_back(element.json());
  return Json{{"app", target.app.json()},
              {"window", target.record.id},
              {"focused", focus ? Json(*focus) : Json(nullptr)},
              {"truncated", result.truncated},
              {"elements", elements}};
}

Json answer(const HTTPRequest& request) {
  auto max = request.integer("max");
  auto platform = platform::Platform::current();
  if (!platform->permissions().accessibility()) {
    throw HTTPError(403, "Accessibility permission is not granted to " + ScreenHost::appName());
  }
  auto target = AppWindows::requireWindow(request);
  const int limit = max ? static_cast<int>(std::clamp<int64_t>(*max, 1, mostElements)) : defaultLimit;
  if (target.content) return overlayAnswer(target, limit);
  const std::string id = std::to_string(target.record.id);
  auto windows = AXWindows::list(target.pid, false);
  std::vector<Rect> frames;
  for (const auto& window : windows) frames.push_back(window.frame);
  auto paired = AXWindowMatch::best(target.record.bounds, frames);
  if (!paired) {
    std::string listed;
    for (const auto& frame : frames) listed += (listed.empty() ? "" : "; ") + written(frame);
    log("ax: window " + id + " at " + written(target.record.bounds) + " matches none of " +
        std::to_string(frames.size()) + " AX windows [" + listed + "]");
    throw HTTPError(404, "window " + id + " has no Accessibility window right now: " +
                             platform::Platform::current()->accessibility().noWindowElementsReason() +
                             " (the app answers no window elements); the picture still works");
  }
  const auto& window = windows[*paired];
  if (window.minimized) throw HTTPError(409, "window " + id + " is minimized");
  Clock& clock = platform->accessibility().clock();
  const double deadline = clock.now() + walkSeconds;
  LiveAXSource source(platform->accessibility());
  auto result = collect(window.element, source, target.record.bounds, limit, deepest,
                        [&] { return clock.now() >= deadline; });
  return json(target, result, source);
}

}  // namespace AXSummary

}  // namespace kelo
