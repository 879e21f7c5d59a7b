#pragma once

#include "base/text/Json.h"
#include "platform/Geometry.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kelo {

// What the accessibility element at a point of the menu bar is.
namespace MenuBarAX {
struct MenuItem {
  int32_t pid = 0;
  bool first = false;  // the first item of its bar: the system menu
  bool operator==(const MenuItem&) const = default;
};
struct BarSpace {
  int32_t pid = 0;
  bool operator==(const BarSpace&) const = default;
};
// A status item, or the bar that holds an application's status items.
struct Extras {
  int32_t pid = 0;
  bool operator==(const Extras&) const = default;
};
// The accessibility interface cannot answer.
struct Unavailable {
  bool operator==(const Unavailable&) const = default;
};
// Not a menu-bar element, or nothing could be told.
struct Outside {
  bool operator==(const Outside&) const = default;
};
using Kind = std::variant<MenuItem, BarSpace, Extras, Unavailable, Outside>;
}  // namespace MenuBarAX

enum class MenuBarArea : int { appleMenu, appMenu, statusItem, bar };
const char* menuBarAreaName(MenuBarArea area);

struct StatusItem {
  int32_t pid = 0;
  platform::Rect frame;
  bool operator==(const StatusItem&) const = default;
};

struct StatusItemList {
  std::vector<StatusItem> items;
  bool complete = true;  // false when some application did not answer in time
};

// What the hit test asks the menu bar. Tests give it functions of their own.
struct MenuBarSource {
  std::function<MenuBarAX::Kind(double x, double y)> probe;
  std::function<StatusItemList()> statusItems;
  std::function<std::optional<int32_t>()> focusedPid;
  std::function<std::pair<std::optional<std::string>, std::optional<std::string>>(int32_t pid)> lookupApp;
  // The focused application's own menu bar (its pid and frame), for desktops that draw no menu
  // bar of their own: there, a bar along the top of the screen inside that application's window
  // is the menu bar. May be empty.
  std::function<std::optional<StatusItem>()> applicationBar;

  // Over the platform's accessibility interface and its running applications.
  static MenuBarSource live();
};

namespace MenuBarAXProbe {
MenuBarAX::Kind element(double x, double y);
}

namespace StatusItems {
// Every application's status items; a list less than 1 s old is answered again. One scan runs
// at a time: a caller that arrives during a scan takes its result.
StatusItemList current();
// The scan itself: 0.1 s per application, 0.6 s in all.
StatusItemList scan();
}  // namespace StatusItems

}  // namespace kelo
