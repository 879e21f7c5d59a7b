#include "platform/virtual/VirtualScene.h"

#include "base/Json.h"
#include "platform/Platform.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>

#include <fcntl.h>
#include <unistd.h>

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

VirtualScene VirtualScene::parse(std::string_view text, std::string_view origin) {
  Json root = parseJson(text);
  if (root.is_discarded()) fail(origin, "not valid JSON");
  if (!root.is_object()) fail(origin, "must be a JSON object");
  onlyKnownMembers(root, {"loggedIn", "permissions", "consoleLocked", "displays"}, origin, "");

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
  return scene;
}

VirtualScene VirtualScene::load(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(path, std::string("cannot read: ") + std::strerror(errno));
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      fail(path, std::string("cannot read: ") + std::strerror(error));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return parse(text, path);
}

VirtualScene VirtualScene::fromEnvironment() {
  const char* path = std::getenv("KELO_VIRTUAL_SCENE");
  if (!path || !*path) return VirtualScene();
  return load(path);
}

}  // namespace kelo::platform
