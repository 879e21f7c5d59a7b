#include "platform/Platform.h"
#include "platform/virtual/VirtualDesktop.h"
#include "platform/virtual/VirtualScene.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace kelo::platform {
namespace {

std::string writeTemp(const std::string& text) {
  char path[] = "/tmp/kelo-scene-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  return path;
}

std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const PlatformError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(VirtualScene, DefaultIsOneFullHdBuiltinMainDisplayLoggedInWithPermissions) {
  VirtualScene scene;
  EXPECT_TRUE(scene.loggedIn);
  EXPECT_TRUE(scene.screenRecording);
  EXPECT_TRUE(scene.accessibility);
  EXPECT_EQ(scene.consoleLocked, std::optional<bool>(false));
  ASSERT_EQ(scene.displays.size(), 1u);
  const DisplayInfo& d = scene.displays[0];
  EXPECT_EQ(d.id, 1u);
  EXPECT_EQ(d.width, 1920);
  EXPECT_EQ(d.height, 1080);
  EXPECT_EQ(d.scale, 1);
  EXPECT_TRUE(d.main);
  EXPECT_FALSE(d.asleep);
  EXPECT_EQ(d.kind, DisplayKind::builtin);
  EXPECT_FALSE(d.name);
}

TEST(VirtualScene, LoadsEveryMemberOfAGoodFile) {
  std::string path = writeTemp(R"({
    "loggedIn": false,
    "permissions": {"screenRecording": false, "accessibility": true},
    "consoleLocked": null,
    "displays": [
      {"id": 7, "width": 1512, "height": 982, "scale": 2, "kind": "builtin", "name": "Built-in"},
      {"id": 9, "width": 2560, "height": 1440, "main": true, "asleep": true}
    ]})");
  VirtualScene scene = VirtualScene::load(path);
  std::filesystem::remove(path);
  EXPECT_FALSE(scene.loggedIn);
  EXPECT_FALSE(scene.screenRecording);
  EXPECT_TRUE(scene.accessibility);
  EXPECT_FALSE(scene.consoleLocked.has_value());
  ASSERT_EQ(scene.displays.size(), 2u);
  EXPECT_EQ(scene.displays[0], (DisplayInfo{7, 1512, 982, 2, false, false, "Built-in", DisplayKind::builtin}));
  EXPECT_EQ(scene.displays[1], (DisplayInfo{9, 2560, 1440, 1, true, true, std::nullopt, DisplayKind::external}));
}

TEST(VirtualScene, FirstDisplayIsMainWhenNoneIsMarkedAndAnEmptyListStaysEmpty) {
  auto scene = VirtualScene::parse(R"({"displays":[{"id":3,"width":800,"height":600},{"id":4,"width":800,"height":600}]})");
  EXPECT_TRUE(scene.displays[0].main);
  EXPECT_FALSE(scene.displays[1].main);
  EXPECT_TRUE(VirtualScene::parse(R"({"displays":[]})").displays.empty());
  EXPECT_EQ(VirtualScene::parse("{}").displays, VirtualScene().displays);
}

TEST(VirtualScene, MissingFileNamesThePathAndTheReason) {
  EXPECT_EQ(errorOf([] { VirtualScene::load("/nonexistent/kelo-scene.json"); }),
            "virtual scene /nonexistent/kelo-scene.json: cannot read: No such file or directory");
}

TEST(VirtualScene, MalformedScenesSayWhatIsWrong) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"{\"loggedIn\": tru", "not valid JSON"},
      {"[]", "must be a JSON object"},
      {R"({"logedIn": true})", "unknown member \"logedIn\""},
      {R"({"loggedIn": 1})", "\"loggedIn\" must be true or false"},
      {R"({"permissions": true})", "\"permissions\" must be an object"},
      {R"({"permissions": {"camera": true}})", "unknown member \"camera\" of \"permissions\""},
      {R"({"consoleLocked": "yes"})", "\"consoleLocked\" must be true, false or null"},
      {R"({"displays": {}})", "\"displays\" must be an array"},
      {R"({"displays": [5]})", "display 0 must be an object"},
      {R"({"displays": [{"width": 10, "height": 10}]})", "\"id\" of display 0 must be an integer from 1 to 4294967295"},
      {R"({"displays": [{"id": 0, "width": 10, "height": 10}]})", "\"id\" of display 0 must be an integer from 1 to 4294967295"},
      {R"({"displays": [{"id": 1, "height": 10}]})", "\"width\" of display 0 is missing"},
      {R"({"displays": [{"id": 1, "width": 0, "height": 10}]})", "\"width\" of display 0 must be a positive number"},
      {R"({"displays": [{"id": 1, "width": 10, "height": 10, "scale": -2}]})", "\"scale\" of display 0 must be a positive number"},
      {R"({"displays": [{"id": 1, "width": 10, "height": 10, "kind": "tv"}]})", "\"kind\" of display 0 must be \"builtin\" or \"external\""},
      {R"({"displays": [{"id": 1, "width": 10, "height": 10, "name": 3}]})", "\"name\" of display 0 must be a text"},
      {R"({"displays": [{"id": 1, "width": 10, "height": 10, "dpi": 3}]})", "unknown member \"dpi\" of display 0"},
      {R"({"displays": [{"id": 1, "width": 10, "height": 10}, {"id": 1, "width": 10, "height": 10}]})", "display id 1 appears twice"},
      {R"({"displays": [{"id": 1, "width": 10, "height": 10, "main": true}, {"id": 2, "width": 10, "height": 10, "main": true}]})", "more than one display is \"main\""},
      {R"({"apps": [{"pid": 1, "activationPolicy": "hidden"}]})", "\"activationPolicy\" of app 0 must be \"regular\", \"accessory\" or \"prohibited\""},
      {R"({"apps": [{"pid": 1, "axDelay": -1}]})", "\"axDelay\" of app 0 must not be negative"},
      {R"({"apps": [{"pid": 1, "axError": "slow"}]})", "\"axError\" of app 0 must be an integer"},
      {R"({"apps": [{"pid": 1, "menuBar": []}]})", "element of app 0 menu bar must be an object"},
      {R"({"apps": [{"pid": 1, "extrasBar": {"children": [{"x": 3}]}}]})", "element of app 0 extras bar child 0 has a position without \"width\" and \"height\""},
      {R"({"windows": [{"id": 1, "pid": 1, "ax": {"children": [{"actions": [1]}]}}]})", "\"actions\" of window 0 accessibility window child 0 must be an array of texts"},
      {R"({"windows": [{"id": 1, "pid": 1, "ax": {"label": "x"}}]})", "unknown member \"label\" of window 0 accessibility window"},
      {R"({"windows": [{"id": 1, "pid": 1, "layer": "top"}]})", "\"layer\" of window 0 must be a number, \"desktopIcon\", \"normal\", \"mainMenu\", \"status\" or \"cursor\""},
      {R"({"motion": true})", "\"motion\" must be an object"},
      {R"({"moving": true})", "unknown member \"moving\""},
      {R"({"motion": {"dx": 0}})", "\"dx\" of \"motion\" must be a positive number"},
      {R"({"motion": {"speed": 3}})", "unknown member \"speed\" of \"motion\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf([&] { VirtualScene::parse(c.text, "s.json"); }), std::string("virtual scene s.json: ") + c.error)
        << c.text;
  }
}

TEST(VirtualScene, TreesNestedTooDeeplyAreRefused) {
  std::string tree = "{}";
  for (int i = 0; i < 40; ++i) tree = "{\"children\": [" + tree + "]}";
  std::string text = R"({"windows": [{"id": 1, "pid": 1, "ax": )" + tree + "}]}";
  EXPECT_NE(errorOf([&] { VirtualScene::parse(text, "s.json"); }).find("is nested deeper than 32 levels"),
            std::string::npos);
}

TEST(VirtualScene, ApplicationsCarryTheirAccessibilityAndWindowsNamedLevels) {
  auto scene = VirtualScene::parse(R"({"apps": [{"pid": 3, "englishName": "Mail", "activationPolicy": "accessory",
      "axDelay": 0.2, "axError": -25204, "menuBar": {"children": [{"title": "File"}]},
      "extrasBar": {"children": [{"x": 1, "y": 0, "width": 2, "height": 3}]}}],
      "windows": [{"id": 1, "pid": 3, "layer": "mainMenu", "ax": {"title": "T", "minimized": true}}]})");
  const auto& app = scene.apps.at(0);
  EXPECT_EQ(app.englishName, "Mail");
  EXPECT_EQ(app.policy, ActivationPolicy::accessory);
  EXPECT_EQ(app.axDelay, 0.2);
  EXPECT_EQ(app.axError, -25204);
  EXPECT_EQ(app.menuBar->role, "AXMenuBar");
  EXPECT_EQ(app.menuBar->children.at(0).role, "AXMenuBarItem");
  EXPECT_FALSE(app.menuBar->children.at(0).subrole);
  EXPECT_EQ(app.extrasBar->children.at(0).subrole, "AXMenuExtra");
  EXPECT_EQ(app.extrasBar->children.at(0).frame, (Rect{1, 0, 2, 3}));
  EXPECT_EQ(scene.windows.at(0).entry.layer, WindowLevels().mainMenu);
  EXPECT_EQ(scene.windows.at(0).ax->role, "AXWindow");
  EXPECT_EQ(scene.windows.at(0).ax->minimized, true);
}

class PlatformSelection : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("KELO_VIRTUAL_SCENE");
    Platform::setCurrent(nullptr);
  }
};

TEST_F(PlatformSelection, VirtualIsTheDefaultBackendAndReadsTheSceneFromTheEnvironment) {
  VirtualDesktop::registerBackend();
  std::string path = writeTemp(R"({"loggedIn": false, "displays": [{"id": 5, "width": 640, "height": 480}]})");
  setenv("KELO_VIRTUAL_SCENE", path.c_str(), 1);
  auto platform = Platform::select("");
  std::filesystem::remove(path);
  EXPECT_EQ(Platform::current(), platform);
  EXPECT_FALSE(platform->session().current().has_value());
  EXPECT_EQ(platform->displays().mainDisplay(), 5u);
}

TEST_F(PlatformSelection, UnknownBackendAndBadSceneAreErrorsAndNoBackendIsALogicError) {
  VirtualDesktop::registerBackend();
  EXPECT_EQ(errorOf([] { Platform::select("wayland"); }),
            "unknown platform backend \"wayland\" (KELO_PLATFORM)");
  setenv("KELO_VIRTUAL_SCENE", "/nonexistent/scene.json", 1);
  EXPECT_NE(errorOf([] { Platform::select("virtual"); }).find("cannot read"), std::string::npos);
  EXPECT_THROW(Platform::current(), std::logic_error);
}

TEST(VirtualDesktop, ConsoleNotifiesOnRealChangesUntilTheSubscriptionIsDropped) {
  VirtualDesktop desktop;
  int calls = 0;
  auto subscription = desktop.console().onChange([&] { ++calls; });
  desktop.virtualConsole().setLocked(true);
  desktop.virtualConsole().setLocked(true);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(desktop.console().locked(), std::optional<bool>(true));
  subscription.reset();
  desktop.virtualConsole().setLocked(false);
  EXPECT_EQ(calls, 1);
}

TEST(VirtualDesktop, UserActivityWakesTheDisplaysAndAssertionsAreCounted) {
  VirtualScene scene;
  scene.displays[0].asleep = true;
  VirtualDesktop desktop(scene);
  EXPECT_TRUE(desktop.power().displayAsleep());
  desktop.power().declareUserActivity("kelo-desk console unlock");
  EXPECT_FALSE(desktop.power().displayAsleep());
  EXPECT_EQ(desktop.virtualPower().activity(), std::vector<std::string>{"kelo-desk console unlock"});
  {
    auto held = desktop.power().preventDisplaySleep("stream");
    EXPECT_EQ(desktop.virtualPower().heldAssertions(), 1);
  }
  EXPECT_EQ(desktop.virtualPower().heldAssertions(), 0);
}

TEST(VirtualDesktop, PermissionRequestsGrantOnlyWhenSetTo) {
  VirtualScene scene;
  scene.screenRecording = false;
  scene.accessibility = false;
  VirtualDesktop desktop(scene);
  EXPECT_FALSE(desktop.permissions().requestScreenRecording());
  desktop.virtualPermissions().setGrantOnRequest(true);
  EXPECT_TRUE(desktop.permissions().requestAccessibility());
  EXPECT_TRUE(desktop.permissions().accessibility());
  EXPECT_FALSE(desktop.permissions().screenRecording());
  EXPECT_EQ(desktop.virtualPermissions().requests().screenRecording, 1);
  EXPECT_EQ(desktop.virtualPermissions().requests().accessibility, 1);
}

}  // namespace
}  // namespace kelo::platform
