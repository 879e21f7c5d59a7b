#pragma once

#include "../host/DesktopFixture.h"
#include "base/text/Json.h"
#include "platform/virtual/VirtualScene.h"
#include "server/host/http/HTTPRequest.h"
#include "support/RouteCall.h"

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace kelo {

// The desktop of tests/server/desktop/fixtures/desktop-scene.json (a Finder, a Dock, an editor
// with menus, a banner in a full-screen notification window, a control-centre window that
// draws nothing, a status item and the window server's menu bar) on a manual clock.
class SceneTest : public DesktopTest {
 protected:
  static std::string fixture(const std::string& name) { return KELO_SOURCE_DIR "/tests/server/desktop/fixtures/" + name; }
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void SetUp() override {
    DesktopTest::SetUp();
    desktop->apply(platform::VirtualScene::load(fixture("desktop-scene.json")));
    desktop->virtualAccessibility().setClock(clock);
  }
  Json get(const std::string& path, const std::map<std::string, std::string>& query = {}) {
    HTTPRequest request;
    request.method = "GET";
    request.path = path;
    request.query = query;
    auto reply = callRoute(request);
    status = reply->status();
    return reply->json();
  }

  ManualClock clock;
  int status = 0;
};

}  // namespace kelo
