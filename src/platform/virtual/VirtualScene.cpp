#include "platform/virtual/VirtualScene.h"

#include "base/text/Encoding.h"
#include "base/text/Json.h"
#include "base/system/PrivateFile.h"
#include "platform/Platform.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <set>

namespace kelo::platform {

namespace {

[[noreturn]] void fail(std::string_view origin, const std::string& what) {
  throw PlatformError("virtual scene " + std::string(origin) + ": " + what);
}

void onlyKnownMembers(const Json& object, std::initializer_list<const char*> known,
                      std::string_view origin, const std::string& where) {
  for (const auto& [key, value] : object.items()) {
    bool found = false;
    for (const char* name : known) found = found || key == name;
    if (!found) fail(origin, "unknown member \"" + key + "\"" + where);
  }
}

bool flag(const Json& object, const char* key, bool fallback, std::string_view origin,
          const std::string& where) {
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (!it->is_boolean()) fail(origin, "\"" + std::string(key) + "\"" + where + " must be true or false");
  return it->get<bool>();
}

double positiveNumber(const Json& object, const char* key, std::optional<double> fallback,
                      std::string_view origin, const std::string& where) {
  auto it = object.find(key);
  if (it == object.end()) {
    if (!fallback) fail(origin, "\"" + std::string(key) + "\"" + where + " is missing");
    return *fallback;
  }
  if (!it->is_number() || !(it->get<double>() > 0) || !std::isfinite(it->get<double>())) {
    fail(origin, "\"" + std::string(key) + "\"" + where + " must be a positive number");
  }
  return it->get<double>();
}

DisplayInfo parseDisplay(const Json& entry, size_t index, std::string_view origin) {
  std::string where = " of display " + std::to_string(index);
  if (!entry.is_object()) fail(origin, "display " + std::to_string(index) + " must be an object");
  onlyKnownMembers(entry, {"id", "width", "height", "scale", "main", "asleep", "name", "kind"},
                   origin, where);
  DisplayInfo display;
  auto id = entry.find("id");
  if (id == entry.end() || !id->is_number_unsigned() || id->get<uint64_t>() == 0 ||
      id->get<uint64_t>() > UINT32_MAX) {
    fail(origin, "\"id\"" + where + " must be an integer from 1 to 4294967295");
  }
  display.id = static_cast<uint32_t>(id->get<uint64_t>());
  display.width = positiveNumber(entry, "width", std::nullopt, origin, where);
  display.height = positiveNumber(entry, "height", std::nullopt, origin, where);
  display.scale = positiveNumber(entry, "scale", 1.0, origin, where);
  display.main = flag(entry, "main", false, origin, where);
  display.asleep = flag(entry, "asleep", false, origin, where);
  if (auto name = entry.find("name"); name != entry.end()) {
    if (!name->is_string()) fail(origin, "\"name\"" + where + " must be a text");
    if (!name->get<std::string>().empty()) display.name = name->get<std::string>();
  }
  if (auto kind = entry.find("kind"); kind != entry.end()) {
    if (*kind == "builtin") {
      display.kind = DisplayKind::builtin;
    } else if (*kind == "external") {
      display.kind = DisplayKind::external;
    } else {
      fail(origin, "\"kind\"" + where + " must be \"builtin\" or \"external\"");
    }
  }
  return display;
}

std::optional<std::string> optionalText(const Json& object, const char* key, std::string_view origin,
                                        const std::string& where) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) fail(origin, "\"" + std::string(key) + "\"" + where + " must be a text");
  return it->get<std::string>();
}

double number(const Json& object, const char* key, double fallback, std::string_view origin,
              const std::string& where) {
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (!it->is_number() || !std::isfinite(it->get<double>())) {
    fail(origin, "\"" + std::string(key) + "\"" + where + " must be a number");
  }
  return it->get<double>();
}

int32_t pidOf(const Json& object, std::string_view origin, const std::string& where) {
  auto it = object.find("pid");
  if (it == object.end() || !it->is_number_integer() || it->get<int64_t>() <= 0 ||
      it->get<int64_t>() > INT32_MAX) {
    fail(origin, "\"pid\"" + where + " must be a positive integer");
  }
  return static_cast<int32_t>(it->get<int64_t>());
}

// UTF-8 (already checked by the JSON reader) to UTF-16.
std::u16string utf16(const std::string& text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    uint32_t cp = c;
    size_t extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (extra) cp = c & (0x3F >> extra);
    for (size_t k = 1; k <= extra && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
    i += extra + 1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::optional<bool> optionalFlag(const Json& object, const char* key, std::string_view origin,
                                 const std::string& where) {
  if (!object.contains(key)) return std::nullopt;
  return flag(object, key, false, origin, where);
}

// Trees deeper than this are a mistake in the scene, not a desktop.
constexpr int maxTreeDepth = 32;

VirtualAXNode parseNode(const Json& entry, const std::string& where, std::string_view origin, int depth) {
  if (!entry.is_object()) fail(origin, "element" + where + " must be an object");
  if (depth > maxTreeDepth) fail(origin, "element" + where + " is nested deeper than 32 levels");
  onlyKnownMembers(entry,
                   {"role", "subrole", "title", "description", "placeholder", "x", "y", "width", "height",
                    "enabled", "focused", "selectable", "actions", "minimized", "children"},
                   origin, where);
  VirtualAXNode node;
  node.role = optionalText(entry, "role", origin, where);
  node.subrole = optionalText(entry, "subrole", origin, where);
  node.title = optionalText(entry, "title", origin, where);
  node.description = optionalText(entry, "description", origin, where);
  node.placeholder = optionalText(entry, "placeholder", origin, where);
  if (entry.contains("width") || entry.contains("height")) {
    node.frame = Rect{number(entry, "x", 0, origin, where), number(entry, "y", 0, origin, where),
                      number(entry, "width", 0, origin, where), number(entry, "height", 0, origin, where)};
  } else if (entry.contains("x") || entry.contains("y")) {
    fail(origin, "element" + where + " has a position without \"width\" and \"height\"");
  }
  node.enabled = optionalFlag(entry, "enabled", origin, where);
  node.focused = optionalFlag(entry, "focused", origin, where);
  node.selectable = flag(entry, "selectable", false, origin, where);
  node.minimized = optionalFlag(entry, "minimized", origin, where);
  if (auto actions = entry.find("actions"); actions != entry.end()) {
    if (!actions->is_array()) fail(origin, "\"actions\"" + where + " must be an array of texts");
    for (const auto& action : *actions) {
      if (!action.is_string()) fail(origin, "\"actions\"" + where + " must be an array of texts");
      node.actions.push_back(action.get<std::string>());
    }
  }
  if (auto children = entry.find("children"); children != entry.end()) {
    if (!children->is_array()) fail(origin, "\"children\"" + where + " must be an array");
    for (size_t i = 0; i < children->size(); ++i) {
      node.children.push_back(parseNode((*children)[i], where + " child " + std::to_string(i), origin, depth + 1));
    }
  }
  return node;
}

// A bar and its items get the roles the desktop gives them unless the scene says otherwise.
VirtualAXNode parseBar(const Json& entry, const std::string& where, std::string_view origin, bool extras) {
  VirtualAXNode bar = parseNode(entry, where, origin, 0);
  if (!bar.role) bar.role = "AXMenuBar";
  for (auto& item : bar.children) {
    if (!item.role) item.role = "AXMenuBarItem";
    if (extras && !item.subrole) item.subrole = "AXMenuExtra";
  }
  return bar;
}

VirtualApp parseApp(const Json& entry, size_t index, std::string_view origin) {
  std::string where = " of app " + std::to_string(index);
  if (!entry.is_object()) fail(origin, "app " + std::to_string(index) + " must be an object");
  onlyKnownMembers(entry,
                   {"pid", "bundleId", "name", "englishName", "activationPolicy", "axDelay", "axError", "menuBar",
                    "extrasBar"},
                   origin, where);
  VirtualApp app;
  app.pid = pidOf(entry, origin, where);
  app.bundleId = optionalText(entry, "bundleId", origin, where);
  app.name = optionalText(entry, "name", origin, where);
  app.englishName = optionalText(entry, "englishName", origin, where);
  if (auto policy = optionalText(entry, "activationPolicy", origin, where)) {
    if (*policy == "regular") {
      app.policy = ActivationPolicy::regular;
    } else if (*policy == "accessory") {
      app.policy = ActivationPolicy::accessory;
    } else if (*policy == "prohibited") {
      app.policy = ActivationPolicy::prohibited;
    } else {
      fail(origin, "\"activationPolicy\"" + where + " must be \"regular\", \"accessory\" or \"prohibited\"");
    }
  }
  app.axDelay = number(entry, "axDelay", 0, origin, where);
  if (app.axDelay < 0) fail(origin, "\"axDelay\"" + where + " must not be negative");
  if (auto error = entry.find("axError"); error != entry.end()) {
    if (!error->is_number_integer() || error->get<int64_t>() < INT32_MIN || error->get<int64_t>() > INT32_MAX) {
      fail(origin, "\"axError\"" + where + " must be an integer");
    }
    app.axError = static_cast<int>(error->get<int64_t>());
  }
  if (auto bar = entry.find("menuBar"); bar != entry.end()) app.menuBar = parseBar(*bar, where + " menu bar", origin, false);
  if (auto bar = entry.find("extrasBar"); bar != entry.end()) {
    app.extrasBar = parseBar(*bar, where + " extras bar", origin, true);
  }
  return app;
}

int parseLayer(const Json& object, std::string_view origin, const std::string& where) {
  auto it = object.find("layer");
  if (it == object.end() || !it->is_string()) return static_cast<int>(number(object, "layer", 0, origin, where));
  const WindowLevels levels;
  const std::string name = it->get<std::string>();
  if (name == "desktopIcon") return levels.desktopIcon;
  if (name == "normal") return 0;
  if (name == "mainMenu") return levels.mainMenu;
  if (name == "status") return levels.status;
  if (name == "cursor") return levels.cursor;
  fail(origin, "\"layer\"" + where + " must be a number, \"desktopIcon\", \"normal\", \"mainMenu\", \"status\" or \"cursor\"");
}

uint32_t parseColor(const Json& object, uint32_t fallback, std::string_view origin, const std::string& where) {
  auto text = optionalText(object, "color", origin, where);
  if (!text) return fallback;
  bool ok = text->size() == 7 && (*text)[0] == '#';
  for (size_t i = 1; ok && i < text->size(); ++i) ok = std::isxdigit(static_cast<unsigned char>((*text)[i]));
  if (!ok) fail(origin, "\"color\"" + where + " must be #rrggbb");
  return static_cast<uint32_t>(std::stoul(text->substr(1), nullptr, 16));
}

VirtualWindow parseWindow(const Json& entry, size_t index, std::string_view origin) {
  std::string where = " of window " + std::to_string(index);
  if (!entry.is_object()) fail(origin, "window " + std::to_string(index) + " must be an object");
  onlyKnownMembers(entry, {"id", "pid", "owner", "x", "y", "width", "height", "layer", "alpha", "color", "ax",
                           "onScreen"},
                   origin, where);
  VirtualWindow window;
  auto id = entry.find("id");
  if (id == entry.end() || !id->is_number_unsigned() || id->get<uint64_t>() > UINT32_MAX) {
    fail(origin, "\"id\"" + where + " must be an integer from 0 to 4294967295");
  }
  window.entry.id = static_cast<uint32_t>(id->get<uint64_t>());
  window.entry.pid = pidOf(entry, origin, where);
  window.entry.ownerName = optionalText(entry, "owner", origin, where);
  window.entry.bounds = Rect{number(entry, "x", 0, origin, where), number(entry, "y", 0, origin, where),
                             number(entry, "width", 0, origin, where), number(entry, "height", 0, origin, where)};
  window.entry.layer = parseLayer(entry, origin, where);
  window.entry.alpha = number(entry, "alpha", 1, origin, where);
  window.entry.onScreen = flag(entry, "onScreen", true, origin, where);
  // Without a colour each window gets one of its own, so pictures tell windows apart.
  window.rgb = parseColor(entry, (window.entry.id * 0x9E3779B1u) & 0xFFFFFF, origin, where);
  if (auto ax = entry.find("ax"); ax != entry.end()) {
    window.ax = parseNode(*ax, where + " accessibility window", origin, 0);
    if (!window.ax->role) window.ax->role = "AXWindow";
  }
  return window;
}

}  // namespace

DisplayInfo VirtualScene::defaultDisplay() {
  DisplayInfo display;
  display.id = 1;
  display.width = 1920;
  display.height = 1080;
  display.scale = 1;
  display.main = true;
  display.kind = DisplayKind::builtin;
  return display;
}

namespace {

PasteboardItem parsePasteboardItem(const Json& entry, size_t index, std::string_view origin) {
  std::string where = " of pasteboard item " + std::to_string(index);
  if (!entry.is_object()) fail(origin, "pasteboard item " + std::to_string(index) + " must be an object");
  PasteboardItem item;
  for (const auto& [type, value] : entry.items()) {
    if (value.is_null()) {
      item.types.push_back(type);
    } else if (!value.is_string()) {
      fail(origin, "\"" + type + "\"" + where + " must be a text or null");
    } else if (type == PasteboardType::png) {
      auto bytes = base64Decode(value.get<std::string>());
      if (!bytes) fail(origin, "\"" + type + "\"" + where + " must be base64");
      item.put(type, std::move(*bytes));
    } else {
      item.put(type, value.get<std::string>());
    }
  }
  return item;
}

}  // namespace

VirtualScene VirtualScene::parse(std::string_view text, std::string_view origin) {
  Json root = parseJson(text);
  if (root.is_discarded()) fail(origin, "not valid JSON");
  if (!root.is_object()) fail(origin, "must be a JSON object");
  onlyKnownMembers(root, {"loggedIn", "permissions", "consoleLocked", "displays", "apps", "windows", "focusedPid",
                          "nativeFilter", "focusedElement", "consolePassword", "onConsole", "inputRecording", "audio",
                          "pasteboard", "motion"},
                   origin, "");

  VirtualScene scene;
  scene.loggedIn = flag(root, "loggedIn", scene.loggedIn, origin, "");
  if (auto permissions = root.find("permissions"); permissions != root.end()) {
    if (!permissions->is_object()) fail(origin, "\"permissions\" must be an object");
    onlyKnownMembers(*permissions, {"screenRecording", "accessibility"}, origin, " of \"permissions\"");
    scene.screenRecording =
        flag(*permissions, "screenRecording", scene.screenRecording, origin, " of \"permissions\"");
    scene.accessibility =
        flag(*permissions, "accessibility", scene.accessibility, origin, " of \"permissions\"");
  }
  if (auto locked = root.find("consoleLocked"); locked != root.end()) {
    if (locked->is_null()) {
      scene.consoleLocked.reset();
    } else if (locked->is_boolean()) {
      scene.consoleLocked = locked->get<bool>();
    } else {
      fail(origin, "\"consoleLocked\" must be true, false or null");
    }
  }
  if (auto displays = root.find("displays"); displays != root.end()) {
    if (!displays->is_array()) fail(origin, "\"displays\" must be an array");
    scene.displays.clear();
    std::set<uint32_t> ids;
    size_t mains = 0;
    for (size_t i = 0; i < displays->size(); ++i) {
      DisplayInfo display = parseDisplay((*displays)[i], i, origin);
      if (!ids.insert(display.id).second) {
        fail(origin, "display id " + std::to_string(display.id) + " appears twice");
      }
      mains += display.main ? 1 : 0;
      scene.displays.push_back(std::move(display));
    }
    if (mains > 1) fail(origin, "more than one display is \"main\"");
    // A desktop with displays always has a main one; the first stands in when none is marked.
    if (mains == 0 && !scene.displays.empty()) scene.displays.front().main = true;
  }
  if (auto apps = root.find("apps"); apps != root.end()) {
    if (!apps->is_array()) fail(origin, "\"apps\" must be an array");
    for (size_t i = 0; i < apps->size(); ++i) scene.apps.push_back(parseApp((*apps)[i], i, origin));
  }
  if (auto windows = root.find("windows"); windows != root.end()) {
    if (!windows->is_array()) fail(origin, "\"windows\" must be an array");
    for (size_t i = 0; i < windows->size(); ++i) scene.windows.push_back(parseWindow((*windows)[i], i, origin));
  }
  if (root.contains("focusedPid")) {
    Json holder = Json::object();
    holder["pid"] = root["focusedPid"];
    scene.focusedPid = pidOf(holder, origin, " (\"focusedPid\")");
  }
  scene.nativeFilter = flag(root, "nativeFilter", scene.nativeFilter, origin, "");
  if (auto element = root.find("focusedElement"); element != root.end() && !element->is_null()) {
    const std::string where = " of \"focusedElement\"";
    if (!element->is_object()) fail(origin, "\"focusedElement\" must be an object");
    onlyKnownMembers(*element, {"role", "subrole", "enabled", "valueSettable", "selectedRange"}, origin, where);
    FocusedElement focused;
    focused.role = optionalText(*element, "role", origin, where);
    focused.subrole = optionalText(*element, "subrole", origin, where);
    if (element->contains("enabled")) focused.enabled = flag(*element, "enabled", true, origin, where);
    focused.valueSettable = flag(*element, "valueSettable", false, origin, where);
    focused.hasSelectedRange = flag(*element, "selectedRange", false, origin, where);
    scene.focusedElement = focused;
  }
  if (auto password = optionalText(root, "consolePassword", origin, "")) {
    scene.consolePassword = utf16(*password);
  }
  scene.onConsole = flag(root, "onConsole", scene.onConsole, origin, "");
  scene.inputRecording = optionalText(root, "inputRecording", origin, "").value_or("");
  if (auto audio = root.find("audio"); audio != root.end()) scene.audio = VirtualAudioScene::parse(*audio, origin);
  if (auto pasteboard = root.find("pasteboard"); pasteboard != root.end()) {
    if (!pasteboard->is_array()) fail(origin, "\"pasteboard\" must be an array");
    std::vector<PasteboardItem> items;
    for (size_t i = 0; i < pasteboard->size(); ++i) items.push_back(parsePasteboardItem((*pasteboard)[i], i, origin));
    scene.pasteboard = std::move(items);
  }
  if (auto motion = root.find("motion"); motion != root.end()) {
    const std::string where = " of \"motion\"";
    if (!motion->is_object()) fail(origin, "\"motion\" must be an object");
    onlyKnownMembers(*motion, {"width", "height", "dx", "dy", "color"}, origin, where);
    VirtualMotion m;
    m.width = positiveNumber(*motion, "width", m.width, origin, where);
    m.height = positiveNumber(*motion, "height", m.height, origin, where);
    m.dx = positiveNumber(*motion, "dx", m.dx, origin, where);
    m.dy = positiveNumber(*motion, "dy", m.dy, origin, where);
    m.rgb = parseColor(*motion, m.rgb, origin, where);
    scene.motion = m;
  }
  return scene;
}

VirtualScene VirtualScene::load(const std::string& path) {
  std::string text;
  try {
    text = readPrivateFile(path);
  } catch (const PrivateFileError& failure) {
    fail(path, "cannot read: " + failure.reason());
  }
  return parse(text, path);
}

VirtualScene VirtualScene::fromEnvironment() {
  const char* path = std::getenv("KELO_VIRTUAL_SCENE");
  if (!path || !*path) return VirtualScene();
  return load(path);
}

}  // namespace kelo::platform
