#include "platform/x11/atspi/ATSPIReply.h"

#include <glib.h>

#include <algorithm>

namespace kelo::platform::atspi {

namespace {

// Role numbers of the accessibility bus.
namespace Role {
constexpr uint32_t checkBox = 7, checkMenuItem = 8, comboBox = 11, dialog = 16, filler = 20, frame = 23, label = 29,
                   list = 31, listItem = 32, menu = 33, menuBar = 34, menuItem = 35, pageTab = 37, panel = 39,
                   passwordText = 40, pushButton = 43, radioButton = 44, radioMenuItem = 45, scrollPane = 49,
                   slider = 51, spinButton = 52, tableCell = 56, tearoffMenuItem = 59, text = 61, toggleButton = 62,
                   window = 69, application = 75, entry = 79, section = 85, link = 88, tableRow = 90, treeItem = 91,
                   listBox = 98, grouping = 99, staticText = 116, pushButtonMenu = 129;
}

std::optional<BadReply> expect(GVariant* reply, const char* type) {
  if (!reply) return BadReply{std::string("no reply where ") + type + " was expected"};
  if (g_variant_is_of_type(reply, G_VARIANT_TYPE(type))) return std::nullopt;
  return BadReply{std::string("reply is ") + g_variant_get_type_string(reply) + " where " + type + " was expected"};
}

std::optional<ObjectRef> objectOf(GVariant* pair) {
  const gchar* bus = nullptr;
  const gchar* path = nullptr;
  g_variant_get(pair, "(&s&o)", &bus, &path);
  std::string name = bus ? bus : "", object = path ? path : "";
  if (name.empty() || object.empty() || object == "/org/a11y/atspi/null") return std::nullopt;
  return ObjectRef{name, object};
}

}  // namespace

Parsed<std::vector<ObjectRef>> children(GVariant* reply) {
  if (auto bad = expect(reply, "(a(so))")) return *bad;
  std::vector<ObjectRef> out;
  GVariant* list = g_variant_get_child_value(reply, 0);
  const gsize count = g_variant_n_children(list);
  for (gsize i = 0; i < count; ++i) {
    GVariant* pair = g_variant_get_child_value(list, i);
    if (auto object = objectOf(pair)) out.push_back(std::move(*object));
    g_variant_unref(pair);
  }
  g_variant_unref(list);
  return out;
}

Parsed<std::optional<ObjectRef>> reference(GVariant* reply) {
  if (auto bad = expect(reply, "((so))")) return *bad;
  GVariant* pair = g_variant_get_child_value(reply, 0);
  auto object = objectOf(pair);
  g_variant_unref(pair);
  return object;
}

Parsed<uint32_t> number(GVariant* reply) {
  if (auto bad = expect(reply, "(u)")) return *bad;
  guint32 value = 0;
  g_variant_get(reply, "(u)", &value);
  return static_cast<uint32_t>(value);
}

Parsed<std::string> text(GVariant* reply) {
  if (auto bad = expect(reply, "(s)")) return *bad;
  const gchar* value = nullptr;
  g_variant_get(reply, "(&s)", &value);
  return std::string(value ? value : "");
}

Parsed<StateSet> states(GVariant* reply) {
  if (auto bad = expect(reply, "(au)")) return *bad;
  GVariant* words = g_variant_get_child_value(reply, 0);
  gsize count = 0;
  const auto* data = static_cast<const guint32*>(g_variant_get_fixed_array(words, &count, sizeof(guint32)));
  StateSet out;
  // Two words make the whole set; more carry nothing known.
  for (gsize i = 0; i < count && i < 2; ++i) out.bits |= static_cast<uint64_t>(data[i]) << (32 * i);
  g_variant_unref(words);
  return out;
}

Parsed<std::optional<Rect>> extents(GVariant* reply) {
  if (auto bad = expect(reply, "((iiii))")) return *bad;
  gint32 x = 0, y = 0, width = 0, height = 0;
  g_variant_get(reply, "((iiii))", &x, &y, &width, &height);
  if (x == noCoordinate || y == noCoordinate || width < 0 || height < 0) return std::optional<Rect>();
  return std::optional<Rect>(Rect{static_cast<double>(x), static_cast<double>(y), static_cast<double>(width),
                                  static_cast<double>(height)});
}

Parsed<std::map<std::string, std::string>> attributes(GVariant* reply) {
  if (auto bad = expect(reply, "(a{ss})")) return *bad;
  std::map<std::string, std::string> out;
  GVariant* dictionary = g_variant_get_child_value(reply, 0);
  GVariantIter iter;
  g_variant_iter_init(&iter, dictionary);
  const gchar* key = nullptr;
  const gchar* value = nullptr;
  while (g_variant_iter_next(&iter, "{&s&s}", &key, &value)) out.emplace(key, value);
  g_variant_unref(dictionary);
  return out;
}

Parsed<std::vector<std::string>> actionNames(GVariant* reply) {
  if (auto bad = expect(reply, "(a(sss))")) return *bad;
  std::vector<std::string> out;
  GVariant* list = g_variant_get_child_value(reply, 0);
  GVariantIter iter;
  g_variant_iter_init(&iter, list);
  const gchar* name = nullptr;
  const gchar* description = nullptr;
  const gchar* keys = nullptr;
  while (g_variant_iter_next(&iter, "(&s&s&s)", &name, &description, &keys)) out.emplace_back(name);
  g_variant_unref(list);
  return out;
}

Parsed<std::map<std::string, std::string>> stringProperties(GVariant* reply) {
  if (auto bad = expect(reply, "(a{sv})")) return *bad;
  std::map<std::string, std::string> out;
  GVariant* dictionary = g_variant_get_child_value(reply, 0);
  GVariantIter iter;
  g_variant_iter_init(&iter, dictionary);
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) out.emplace(key, g_variant_get_string(value, nullptr));
    g_variant_unref(value);
  }
  g_variant_unref(dictionary);
  return out;
}

Parsed<std::optional<ObjectRef>> referenceProperty(GVariant* reply) {
  if (auto bad = expect(reply, "(v)")) return *bad;
  GVariant* boxed = g_variant_get_child_value(reply, 0);
  GVariant* inner = g_variant_get_variant(boxed);
  g_variant_unref(boxed);
  if (!g_variant_is_of_type(inner, G_VARIANT_TYPE("(so)"))) {
    BadReply bad{std::string("property is ") + g_variant_get_type_string(inner) + " where (so) was expected"};
    g_variant_unref(inner);
    return bad;
  }
  auto object = objectOf(inner);
  g_variant_unref(inner);
  return object;
}

MappedRole mapRole(uint32_t role, const StateSet& states, bool inMenuBar) {
  switch (role) {
    case Role::pushButton: return {"AXButton", std::nullopt};
    case Role::text:
    case Role::entry: return {states.has(State::multiLine) ? "AXTextArea" : "AXTextField", std::nullopt};
    case Role::passwordText: return {"AXTextField", "AXSecureTextField"};
    case Role::label:
    case Role::staticText: return {"AXStaticText", std::nullopt};
    // A number typed in, with arrows beside it: the typing is what a client does with it.
    case Role::spinButton: return {"AXTextField", std::nullopt};
    case Role::slider: return {"AXSlider", std::nullopt};
    case Role::scrollPane: return {"AXScrollArea", std::nullopt};
    case Role::listItem:
    case Role::treeItem:
    case Role::tableRow: return {"AXRow", std::nullopt};
    case Role::tableCell: return {"AXCell", std::nullopt};
    case Role::checkBox:
    case Role::toggleButton: return {"AXCheckBox", std::nullopt};
    case Role::frame:
    case Role::dialog:
    case Role::window: return {"AXWindow", std::nullopt};
    case Role::panel:
    case Role::filler:
    case Role::section:
    case Role::grouping: return {"AXGroup", std::nullopt};
    case Role::radioButton: return {"AXRadioButton", std::nullopt};
    case Role::comboBox: return {"AXComboBox", std::nullopt};
    case Role::link: return {"AXLink", std::nullopt};
    case Role::pageTab: return {"AXTab", std::nullopt};
    case Role::pushButtonMenu: return {"AXMenuButton", std::nullopt};
    case Role::menuBar: return {"AXMenuBar", std::nullopt};
    // A menu is a menu bar's item, or an item of another menu that opens a menu of its own.
    case Role::menu: return {inMenuBar ? "AXMenuBarItem" : "AXMenuItem", std::nullopt};
    case Role::menuItem:
    case Role::checkMenuItem:
    case Role::radioMenuItem:
    case Role::tearoffMenuItem: return {"AXMenuItem", std::nullopt};
    case Role::list:
    case Role::listBox: return {"AXList", std::nullopt};
    case Role::application: return {"AXApplication", std::nullopt};
    default: return {"AXUnknown", std::nullopt};
  }
}

bool isMenuRole(uint32_t role) { return role == Role::menu; }

bool isMenuBarRole(uint32_t role) { return role == Role::menuBar; }

bool isWindowRole(uint32_t role) { return role == Role::frame || role == Role::dialog || role == Role::window; }

bool isTextRole(uint32_t role) { return role == Role::text || role == Role::entry || role == Role::passwordText; }

std::vector<std::string> desktopActions(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    std::string mapped = (name == "click" || name == "press" || name == "activate") ? "AXPress" : name;
    if (std::find(out.begin(), out.end(), mapped) == out.end()) out.push_back(std::move(mapped));
  }
  return out;
}

}  // namespace kelo::platform::atspi
