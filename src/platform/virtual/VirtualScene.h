#pragma once

#include "platform/DisplayList.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::platform {

// What the virtual desktop looks like at start. A JSON scene file (named by KELO_VIRTUAL_SCENE)
// describes it, for example:
//   {"loggedIn": true, "consoleLocked": false,
//    "permissions": {"screenRecording": true, "accessibility": false},
//    "displays": [{"id": 1, "width": 1512, "height": 982, "scale": 2, "main": true,
//                  "kind": "builtin", "name": "Built-in Display", "asleep": false}]}
// Every member is optional; a missing one keeps its default. "consoleLocked" may be null (the
// lock state cannot be told).
struct VirtualScene {
  bool loggedIn = true;
  bool screenRecording = true;
  bool accessibility = true;
  std::optional<bool> consoleLocked = false;
  std::vector<DisplayInfo> displays = {defaultDisplay()};

  // One 1920x1080 built-in main display at scale 1, id 1.
  static DisplayInfo defaultDisplay();

  // Throws PlatformError naming `origin` and what is wrong.
  static VirtualScene parse(std::string_view text, std::string_view origin = "scene");
  static VirtualScene load(const std::string& path);
  // The scene of KELO_VIRTUAL_SCENE, or the default scene when it is unset or empty.
  static VirtualScene fromEnvironment();
};

}  // namespace kelo::platform
