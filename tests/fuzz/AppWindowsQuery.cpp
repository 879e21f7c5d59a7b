// Feeds arbitrary query values to the /app/* window checks: "window", "hide", "bundleId" and
// "max", one per line, against a small virtual desktop. The named window must be the one asked
// for, or refused with one of its own messages; the bundle id must come back trimmed, the
// window list must answer an object whatever it names, and a summary never exceeds its limit.
#include "platform/Platform.h"
#include "platform/virtual/VirtualDesktop.h"
#include "platform/virtual/VirtualScene.h"
#include "server/desktop/ax/AXSummary.h"
#include "server/desktop/windows/AppWindows.h"
#include "server/host/http/HTTPError.h"
#include "server/host/http/HTTPRequest.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace {

const char* const scene = R"({
  "displays": [{"id": 1, "width": 1440, "height": 900, "main": true}],
  "apps": [{"pid": 200, "bundleId": "com.example.editor", "name": "Editor"},
           {"pid": 300, "bundleId": "com.apple.notificationcenterui", "name": "Notification Center"}],
  "windows": [{"id": 42, "pid": 200, "width": 720, "height": 450,
               "ax": {"width": 720, "height": 450, "children": [
                 {"role": "AXButton", "title": "Save", "x": 10, "y": 10, "width": 80, "height": 20},
                 {"role": "AXTextField", "x": 100, "y": 10, "width": 80, "height": 20, "focused": true}]}},
              {"id": 43, "pid": 200, "x": 50, "y": 50, "width": 300, "height": 200, "onScreen": false},
              {"id": 12, "pid": 300, "width": 1440, "height": 900, "layer": 23}]})";

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto desktop = [] {
    auto made = std::make_shared<kelo::platform::VirtualDesktop>(kelo::platform::VirtualScene::parse(scene));
    kelo::platform::Platform::setCurrent(made);
    return made;
  }();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  kelo::HTTPRequest request;
  for (const char* name : {"window", "hide", "bundleId", "max"}) {
    size_t end = input.find('\n');
    if (!input.empty()) request.query[name] = std::string(input.substr(0, end));
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  }
  try {
    auto target = kelo::AppWindows::requireWindow(request);
    auto asked = request.integer("window");
    if (!asked || *asked != static_cast<int64_t>(target.record.id) || target.pid != 200) std::abort();
  } catch (const kelo::HTTPError& error) {
    const std::string& m = error.message;
    bool known = false;
    switch (error.status) {
      case 400:
        known = m == "window is required" || m == "window must be an integer" || startsWith(m, "hide");
        break;
      case 403:
        known = startsWith(m, "window ") && m.ends_with(" belongs to a hidden app");
        break;
      case 404:
        known = startsWith(m, "no window ");
        break;
      case 409:
        known = startsWith(m, "window ") && m.ends_with("(a system overlay with nothing drawn in it)");
        break;
    }
    if (!known) std::abort();
  }
  try {
    auto bundleId = kelo::AppWindows::bundleIdParameter(request);
    if (bundleId.empty() || bundleId.front() == ' ' || bundleId.front() == '\t' || bundleId.back() == ' ' ||
        bundleId.back() == '\t' || request.query["bundleId"].find(bundleId) == std::string::npos) {
      std::abort();
    }
    auto answer = kelo::AppWindows::list(bundleId);
    if (!answer.is_object() || !answer["windows"].is_array()) std::abort();
    if (answer["app"].is_null() != answer["windows"].empty() && answer["app"].is_null()) std::abort();
  } catch (const kelo::HTTPError& error) {
    if (error.status != 400 || error.message != "bundleId is required") std::abort();
  }
  try {
    auto summary = kelo::AXSummary::answer(request);
    auto max = request.integer("max");
    const size_t limit = max ? static_cast<size_t>(std::clamp<int64_t>(*max, 1, 200)) : 60;
    if (summary["elements"].size() > limit || summary["window"] != *request.integer("window")) std::abort();
  } catch (const kelo::HTTPError& error) {
    if (error.status == 400 && error.message == "max must be an integer") return 0;
    if (error.status < 400 || error.status > 409 || error.message.empty()) std::abort();
  }
  return 0;
}
