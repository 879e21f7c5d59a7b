// Feeds arbitrary bytes to the virtual scene reader, whose accessibility trees are the deepest
// part of it: it must give a scene whose trees keep within their depth, or refuse with a
// PlatformError that names the scene.
#include "platform/Platform.h"
#include "platform/virtual/VirtualScene.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace {

size_t depth(const kelo::platform::VirtualAXNode& node) {
  size_t below = 0;
  for (const auto& child : node.children) below = std::max(below, depth(child));
  return below + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto scene = kelo::platform::VirtualScene::parse(text, "fuzz");
    for (const auto& app : scene.apps) {
      for (const auto* bar : {&app.menuBar, &app.extrasBar}) {
        if (*bar && (depth(**bar) > 33 || !(*bar)->role)) std::abort();
      }
      if (app.axDelay < 0) std::abort();
    }
    for (const auto& window : scene.windows) {
      if (window.ax && (depth(*window.ax) > 33 || !window.ax->role)) std::abort();
    }
  } catch (const kelo::platform::PlatformError& error) {
    if (std::string_view(error.what()).rfind("virtual scene fuzz: ", 0) != 0) std::abort();
  }
  return 0;
}
