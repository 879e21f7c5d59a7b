#pragma once

// The AT-SPI bus's replies taken apart: element references, state sets and roles mapped to the
// platform's, each reply checked against the type its method promises.

#include "platform/Geometry.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

typedef struct _GVariant GVariant;

namespace kelo::platform::atspi {

// An element of the accessibility bus: the connection that owns it and its object path.
struct ObjectRef {
  std::string bus;
  std::string path;
  bool operator==(const ObjectRef&) const = default;
  bool operator<(const ObjectRef& other) const {
    return bus != other.bus ? bus < other.bus : path < other.path;
  }
};

// A reply that is not what the method promises: its type, and what was expected.
struct BadReply {
  std::string text;
};

template <class T>
using Parsed = std::variant<T, BadReply>;

// The state numbers the replies carry, as bits of one set.
namespace State {
constexpr int enabled = 8;
constexpr int focused = 12;
constexpr int iconified = 15;
constexpr int multiLine = 17;
constexpr int selectable = 22;
constexpr int selected = 23;
constexpr int sensitive = 24;
}  // namespace State

struct StateSet {
  uint64_t bits = 0;
  bool has(int state) const { return state >= 0 && state < 64 && (bits >> state & 1u); }
};

// Extents at this coordinate stand for "not on screen" (scrolled out of view).
constexpr int32_t noCoordinate = INT32_MIN;

// What each method answers, taken apart. Every one accepts only its own reply type; an
// element whose bus name or path is empty, or the null path, is dropped from lists.
Parsed<std::vector<ObjectRef>> children(GVariant* reply);  // (a(so))
Parsed<std::optional<ObjectRef>> reference(GVariant* reply);  // ((so)); none for the null path
Parsed<uint32_t> number(GVariant* reply);  // (u)
Parsed<std::string> text(GVariant* reply);  // (s)
Parsed<StateSet> states(GVariant* reply);  // (au)
// ((iiii)) in screen coordinates; none when the element has no place on screen.
Parsed<std::optional<Rect>> extents(GVariant* reply);
Parsed<std::map<std::string, std::string>> attributes(GVariant* reply);  // (a{ss})
// (a(sss)): the names in the user's language, one per action (GetName(i) gives the real one).
Parsed<std::vector<std::string>> actionNames(GVariant* reply);
// The string properties of a (a{sv}) reply of Properties.GetAll.
Parsed<std::map<std::string, std::string>> stringProperties(GVariant* reply);
// A (v) reply of Properties.Get that holds an object reference.
Parsed<std::optional<ObjectRef>> referenceProperty(GVariant* reply);

// The path every application's root element has on its own connection.
inline const char* const rootPath = "/org/a11y/atspi/accessible/root";

// The desktop role an element of this role and these states takes; "AXUnknown" for roles the
// desktop has no name for. `subrole` is set for password fields. `inMenuBar`: the element's
// parent is a menu bar (a menu there is a menu-bar item).
struct MappedRole {
  std::string role;
  std::optional<std::string> subrole;
};
MappedRole mapRole(uint32_t role, const StateSet& states, bool inMenuBar = false);
// Whether the role is a menu (whose desktop role depends on its parent), or a menu bar.
bool isMenuRole(uint32_t role);
bool isMenuBarRole(uint32_t role);
// Whether the role is one of a top-level window (frame, dialog, window).
bool isWindowRole(uint32_t role);
// Whether the role holds editable text, so it may carry a placeholder.
bool isTextRole(uint32_t role);
// Action names as the desktop knows them: "click", "press" and "activate" are "AXPress".
std::vector<std::string> desktopActions(const std::vector<std::string>& names);

}  // namespace kelo::platform::atspi
