#include "server/input/FocusProbe.h"

#include "platform/virtual/VirtualDesktop.h"
#include "server/host/routes/Router.h"
#include "support/RouteCall.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

using platform::FocusedElement;

TEST(FocusProbeTest, TheEditabilityRule) {
  struct Case {
    std::optional<std::string> role, subrole;
    std::optional<bool> enabled;
    bool settable, selection, editable;
  };
  for (const Case& c : std::vector<Case>{
           {"AXTextField", {}, {}, false, false, true},
           {"AXTextField", {}, false, true, true, false},
           {"AXTextArea", {}, true, false, false, true},
           {"AXComboBox", {}, {}, false, false, true},
           {"AXGroup", {}, {}, true, true, true},
           {"AXGroup", {}, {}, true, false, false},
           {"AXGroup", {}, {}, false, true, false},
           {"AXButton", "AXSecureTextField", {}, false, false, true},
           {{}, "AXSearchField", true, false, false, true},
           {{}, {}, {}, false, false, false},
       }) {
    EXPECT_EQ(FocusProbe::isEditable(c.role, c.subrole, c.enabled, c.settable, c.selection), c.editable)
        << c.role.value_or("-") << " " << c.subrole.value_or("-");
  }
}

class FocusRouteTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::Platform::setCurrent(desktop); }
  void TearDown() override { platform::Platform::setCurrent(nullptr); }
  std::pair<int, std::string> get(std::map<std::string, std::string> query = {}) {
    HTTPRequest request;
    request.method = "GET";
    request.path = "/focus";
    request.query = std::move(query);
    auto transport = callRoute(request);
    return {transport->status(), transport->body()};
  }
  std::shared_ptr<platform::VirtualDesktop> desktop = std::make_shared<platform::VirtualDesktop>();
};

TEST_F(FocusRouteTest, AnswersFromTheFocusedElement) {
  EXPECT_EQ(get(), std::make_pair(200, std::string(R"({"editable":false,"role":null})")));
  desktop->virtualWindows().setFocusedPid(501);
  EXPECT_EQ(get({{"display", "2"}}), std::make_pair(200, std::string(R"({"editable":false,"role":"AXWindow"})")));
  FocusedElement field;
  field.role = "AXTextField";
  desktop->virtualWindows().setFocusedElement(field);
  EXPECT_EQ(get(), std::make_pair(200, std::string(R"({"editable":true,"role":"AXTextField"})")));
  desktop->virtualPermissions().setAccessibility(false);
  EXPECT_EQ(get(), std::make_pair(200, std::string(R"({"editable":false,"role":null})")));
  EXPECT_EQ(get({{"display", "x"}}).first, 400);
}

TEST(FocusSceneTest, TheSceneDescribesTheFocusedElement) {
  auto scene = platform::VirtualScene::parse(
      R"({"focusedPid": 7, "focusedElement": {"role": "AXGroup", "valueSettable": true, "selectedRange": true,
          "enabled": true}})");
  platform::VirtualDesktop desktop(scene);
  EXPECT_EQ(FocusProbe::current(desktop), (FocusProbe::Answer{true, "AXGroup"}));
  EXPECT_THROW(platform::VirtualScene::parse(R"({"focusedElement": {"editable": true}})"), platform::PlatformError);
}

}  // namespace
}  // namespace kelo
