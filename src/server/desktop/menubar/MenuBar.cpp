#include "server/desktop/menubar/MenuBar.h"

#include "platform/Platform.h"
#include "server/desktop/ax/AXElementSource.h"
#include "server/desktop/ax/AXRead.h"
#include "server/desktop/ax/LiveAXSource.h"

#include <memory>

#include <unistd.h>

namespace kelo {

using platform::AXElement;

namespace {

// How far up from the element at a point a menu-bar item is looked for (the element itself
// and four ancestors): a menu title's text sits a level or two below its item.
constexpr int climbLimit = 5;
constexpr double scanCallTimeout = 0.1;
constexpr double scanBudget = 0.6;
constexpr double cacheSeconds = 1;

bool unavailableError(int error) {
  return error == platform::AXError::apiDisabled || error == platform::AXError::notImplemented ||
         error == platform::AXError::cannotComplete;
}

std::optional<std::string> text(platform::Accessibility& ax, const AXElement& element, const std::string& name) {
  auto value = AXRead::value(ax, element, name, axMessagingTimeout);
  if (value && std::holds_alternative<std::string>(*value)) return std::get<std::string>(*value);
  return std::nullopt;
}

}  // namespace

const char* menuBarAreaName(MenuBarArea area) {
  switch (area) {
    case MenuBarArea::appleMenu: return "appleMenu";
    case MenuBarArea::appMenu: return "appMenu";
    case MenuBarArea::statusItem: return "statusItem";
    case MenuBarArea::bar: return "bar";
  }
  return "bar";
}

MenuBarAX::Kind MenuBarAXProbe::element(double x, double y) {
  auto platform = platform::Platform::current();
  if (!platform->permissions().accessibility()) return MenuBarAX::Unavailable{};
  auto& ax = platform->accessibility();
  auto found = ax.elementAt(x, y, ax.clock().now() + axMessagingTimeout);
  if (!found.ok()) {
    if (unavailableError(found.error)) return MenuBarAX::Unavailable{};
    return MenuBarAX::Outside{};
  }
  auto pid = ax.pid(found.value);
  if (!pid.ok() || pid.value <= 0) return MenuBarAX::Outside{};
  const int32_t owner = pid.value;
  const AXElement application = ax.application(owner);
  auto menuBar = AXRead::element(ax, application, "AXMenuBar", axMessagingTimeout);
  auto extrasBar = AXRead::element(ax, application, "AXExtrasMenuBar", axMessagingTimeout);
  AXElement element = found.value;
  for (int looked = 1;; ++looked) {
    auto role = text(ax, element, "AXRole");
    if (role == "AXMenuBarItem") {
      auto parent = AXRead::element(ax, element, "AXParent", axMessagingTimeout);
      if (text(ax, element, "AXSubrole") == "AXMenuExtra" || (parent && extrasBar && *parent == *extrasBar)) {
        return MenuBarAX::Extras{owner};
      }
      bool first = false;
      if (menuBar && ax.menuBarsLeadWithSystemMenu()) {
        auto items = AXRead::value(ax, *menuBar, "AXChildren", axMessagingTimeout);
        if (items && std::holds_alternative<std::vector<AXElement>>(*items)) {
          const auto& list = std::get<std::vector<AXElement>>(*items);
          first = !list.empty() && list.front() == element;
        }
      }
      return MenuBarAX::MenuItem{owner, first};
    }
    if (role == "AXMenuBar") {
      if (extrasBar && element == *extrasBar) return MenuBarAX::Extras{owner};
      return MenuBarAX::BarSpace{owner};
    }
    auto parent = AXRead::element(ax, element, "AXParent", axMessagingTimeout);
    if (!parent || looked >= climbLimit) return MenuBarAX::Outside{};
    element = *parent;
  }
}

StatusItemList StatusItems::scan() {
  auto platform = platform::Platform::current();
  if (!platform->permissions().accessibility()) return StatusItemList{{}, false};
  auto& ax = platform->accessibility();
  Clock& clock = ax.clock();
  const double deadline = clock.now() + scanBudget;
  auto apps = platform->windows().runningApps();
  StatusItemList list;
  if (apps.empty()) return list;
  const auto self = static_cast<int32_t>(::getpid());
  for (const auto& app : apps) {
    if (app.policy == platform::ActivationPolicy::prohibited || app.pid == self) continue;
    if (clock.now() >= deadline) {
      list.complete = false;
      return list;
    }
    auto extras = ax.attribute(ax.application(app.pid), "AXExtrasMenuBar", clock.now() + scanCallTimeout);
    if (extras.error == platform::AXError::cannotComplete) {
      list.complete = false;
      continue;
    }
    auto* bar = extras.ok() ? std::get_if<AXElement>(&extras.value) : nullptr;
    if (!bar) continue;
    auto children = ax.attribute(*bar, "AXChildren", clock.now() + scanCallTimeout);
    auto* items = children.ok() ? std::get_if<std::vector<AXElement>>(&children.value) : nullptr;
    if (!items) continue;
    for (const auto& item : *items) {
      auto position = ax.attribute(item, "AXPosition", clock.now() + scanCallTimeout);
      auto size = ax.attribute(item, "AXSize", clock.now() + scanCallTimeout);
      if (!position.ok() || !size.ok()) continue;
      auto origin = LiveAXSource::point(position.value);
      auto extent = LiveAXSource::size(size.value);
      if (!origin || !extent || !(extent->width > 0) || !(extent->height > 0)) continue;
      list.items.push_back(StatusItem{app.pid, platform::Rect{origin->x, origin->y, extent->width, extent->height}});
    }
  }
  return list;
}

namespace {

struct Cached {
  std::mutex lock;
  std::optional<std::pair<double, StatusItemList>> cached;
  // The desktop the list came from: a test that swaps desktops scans its own.
  std::weak_ptr<platform::Platform> desktop;
};

Cached& cache() {
  static Cached* c = new Cached();  // never destroyed: threads may ask during exit
  return *c;
}

}  // namespace

StatusItemList StatusItems::current() {
  auto& c = cache();
  auto desktop = platform::Platform::current();
  Clock& clock = desktop->accessibility().clock();
  std::lock_guard guard(c.lock);
  if (c.cached && c.desktop.lock() == desktop && clock.now() - c.cached->first < cacheSeconds) {
    return c.cached->second;
  }
  auto list = scan();
  c.cached = std::make_pair(clock.now(), list);
  c.desktop = desktop;
  return list;
}

namespace {

std::optional<int32_t> liveFocusedPid() {
  auto platform = platform::Platform::current();
  if (!platform->permissions().accessibility()) return std::nullopt;
  auto& probe = platform->focus();
  if (auto element = probe.focusedElement(); element && element->pid && *element->pid > 0) return element->pid;
  return probe.frontmostWindowOwner();
}

}  // namespace

MenuBarSource MenuBarSource::live() {
  MenuBarSource source;
  source.probe = [](double x, double y) { return MenuBarAXProbe::element(x, y); };
  source.statusItems = [] { return StatusItems::current(); };
  source.focusedPid = liveFocusedPid;
  source.applicationBar = []() -> std::optional<StatusItem> {
    auto pid = liveFocusedPid();
    if (!pid) return std::nullopt;
    auto& ax = platform::Platform::current()->accessibility();
    auto bar = AXRead::element(ax, ax.application(*pid), "AXMenuBar", axMessagingTimeout);
    if (!bar) return std::nullopt;
    auto frame = ax.attributes(*bar, {"AXPosition", "AXSize"}, ax.clock().now() + axMessagingTimeout);
    if (!frame.ok()) return std::nullopt;
    auto origin = LiveAXSource::point(frame.value[0]);
    auto extent = LiveAXSource::size(frame.value[1]);
    if (!origin || !extent || !(extent->width > 0) || !(extent->height > 0)) return std::nullopt;
    return StatusItem{*pid, platform::Rect{origin->x, origin->y, extent->width, extent->height}};
  };
  source.lookupApp = [](int32_t pid) -> std::pair<std::optional<std::string>, std::optional<std::string>> {
    auto app = platform::Platform::current()->windows().runningApp(pid);
    if (!app) return {};
    return {app->bundleId, app->name};
  };
  return source;
}

}  // namespace kelo
