#include "../SceneFixture.h"
#include "base/Log.h"
#include "server/desktop/hit/HitRoute.h"
#include "server/desktop/menubar/MenuBar.h"
#include "server/host/http/HTTPError.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

const int mainMenu = platform::WindowLevels().mainMenu;
const int statusLevel = platform::WindowLevels().status;
const int desktopIcon = platform::WindowLevels().desktopIcon;

std::map<std::string, std::string> at(double px, double py, double width = 1440, double height = 900) {
  return {{"x", std::to_string(px / width)}, {"y", std::to_string(py / height)}};
}

const Json editor = Json::parse(R"({"bundleId":"com.example.editor","name":"Éditeur","englishName":"Editor","pid":200})");

TEST_F(SceneTest, WindowsListingMatchesTheGoldenFile) {
  EXPECT_EQ(get("/windows"), Json::parse(read(fixture("desktop-windows.json"))));
  EXPECT_EQ(status, 200);
}

TEST_F(SceneTest, HitAnswersWhatLiesUnderEachPoint) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> query;
    Json answer;
  };
  const Case cases[] = {
      {"the Apple menu", at(20, 10),
       Json{{"app", Json::parse(R"({"bundleId":"com.apple.AppleMenu","name":"Apple menu","pid":200})")},
            {"layer", mainMenu},
            {"menuBar", "appleMenu"}}},
      {"the text of the File menu", at(150, 10), Json{{"app", editor}, {"layer", mainMenu}, {"menuBar", "appMenu"}}},
      {"a third-party status item", at(1310, 10),
       Json{{"app", Json::parse(R"({"bundleId":"com.example.weather","name":"Weather","pid":400})")},
            {"layer", statusLevel},
            {"menuBar", "statusItem"}}},
      {"the system's clock", at(1400, 10),
       Json{{"app", Json::parse(R"({"bundleId":"com.apple.controlcenter","name":"Control Center","pid":301})")},
            {"layer", mainMenu},
            {"menuBar", "statusItem"}}},
      {"the empty bar", at(700, 10), Json{{"app", editor}, {"layer", mainMenu}, {"menuBar", "bar"}}},
      {"the editor's window", at(240, 400), Json{{"app", editor}, {"layer", 0}}},
      {"the desktop", at(864, 360),
       Json{{"app", Json::parse(R"({"bundleId":"com.apple.finder","name":"Finder","pid":100})")},
            {"layer", desktopIcon}}},
      {"the Dock", at(700, 860),
       Json{{"app", Json::parse(R"({"bundleId":"com.apple.finder","name":"Finder","pid":100})")}, {"layer", 20}}},
      {"the banner", at(1200, 80),
       Json{{"app", Json::parse(
                        R"({"bundleId":"com.apple.notificationcenterui","name":"Notification Center","pid":300})")},
            {"layer", 23}}},
      {"a display without windows", {{"x", "0.5"}, {"y", "0.5"}, {"display", "2"}},
       Json{{"app", nullptr}, {"layer", nullptr}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get("/hit", c.query), c.answer) << c.what;
    EXPECT_EQ(status, 200) << c.what;
  }
}

TEST_F(SceneTest, HitChecksItsQueryInOrder) {
  struct Case {
    std::map<std::string, std::string> query;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {{{"y", "0.5"}}, 400, "x is required"},
      {{{"x", ""}, {"y", "0.5"}}, 400, "x is required"},
      {{{"x", "1.5"}, {"y", "0.5"}}, 400, "x must be a number in 0…1"},
      {{{"x", "-0.1"}, {"y", "0.5"}}, 400, "x must be a number in 0…1"},
      {{{"x", "abc"}, {"y", "0.5"}}, 400, "x must be a number in 0…1"},
      {{{"x", "nan"}, {"y", "0.5"}}, 400, "x must be a number in 0…1"},
      {{{"x", " 0.5"}, {"y", "0.5"}}, 400, "x must be a number in 0…1"},
      {{{"x", "abc"}}, 400, "x must be a number in 0…1"},
      {{{"x", "0.5"}}, 400, "y is required"},
      {{{"x", "0.5"}, {"y", "2"}, {"display", "abc"}}, 400, "y must be a number in 0…1"},
      {{{"x", "0.5"}, {"y", "0.5"}, {"display", "abc"}}, 400, "display must be an integer"},
      {{{"x", "0.5"}, {"y", "0.5"}, {"display", "7"}}, 404, "unknown display 7"},
  };
  for (const auto& c : cases) {
    Json answer = get("/hit", c.query);
    EXPECT_EQ(status, c.status) << answer.dump();
    EXPECT_EQ(answer, (Json{{"error", c.error}}));
  }
  // The right and bottom edges are inside the display, half a point in.
  EXPECT_EQ(get("/hit", {{"x", "1"}, {"y", "1"}})["layer"], desktopIcon);
  EXPECT_EQ(status, 200);
}

TEST_F(SceneTest, WithoutAccessibilityTheSystemBarAnswersNothingButStatusWindowsTheirOwner) {
  desktop->virtualPermissions().setAccessibility(false);
  EXPECT_EQ(get("/hit", at(20, 10)), (Json{{"app", nullptr}, {"layer", nullptr}}));
  EXPECT_EQ(get("/hit", at(700, 10)), (Json{{"app", nullptr}, {"layer", nullptr}}));
  EXPECT_EQ(get("/hit", at(1310, 10))["menuBar"], "statusItem");
  EXPECT_EQ(get("/hit", at(1310, 10))["app"]["pid"], 400);
  EXPECT_TRUE(get("/windows")["focused"].is_null());
  // Without surfaces the banner's backdrop is dropped.
  EXPECT_EQ(get("/hit", at(1200, 80))["layer"], desktopIcon);
}

class SlowAppTest : public SceneTest {
 protected:
  void SetUp() override {
    SceneTest::SetUp();
    auto apps = desktop->virtualWindows().apps();
    platform::VirtualApp slow;
    slow.pid = 500;
    slow.bundleId = "com.example.slow";
    slow.name = "Slow";
    slow.policy = platform::ActivationPolicy::accessory;
    slow.axDelay = 0.15;
    apps.insert(apps.begin() + 3, slow);  // before the status items' owners
    desktop->virtualWindows().setApps(apps);
  }
};

TEST_F(SlowAppTest, TheScanListsTheOthersAndABarPointNearTheItemsAnswersNothing) {
  const double start = clock.now();
  Json near = get("/hit", at(1280, 10));  // within 40 points left of the leftmost item
  EXPECT_EQ(near, (Json{{"app", nullptr}, {"layer", nullptr}}));
  EXPECT_LT(clock.now() - start, 1.0);
  // The others' items are still found.
  EXPECT_EQ(get("/hit", at(1400, 10))["app"]["pid"], 301);
  EXPECT_EQ(get("/hit", at(700, 10))["menuBar"], "bar");
}

TEST_F(SlowAppTest, HitsWithinASecondShareOneScan) {
  const double start = clock.now();
  get("/hit", at(700, 10));
  const double afterFirst = clock.now();
  EXPECT_NEAR(afterFirst - start, 0.1, 1e-9);  // the slow application's one call
  clock.advance(0.5);
  get("/hit", at(700, 10));
  EXPECT_DOUBLE_EQ(clock.now(), afterFirst + 0.5);
  clock.advance(0.5);
  get("/hit", at(700, 10));
  EXPECT_NEAR(clock.now() - (afterFirst + 1.0), 0.1, 1e-9);  // a second later it scans again
}

TEST_F(SlowAppTest, AScanStopsAtItsBudget) {
  auto apps = desktop->virtualWindows().apps();
  for (int i = 0; i < 10; ++i) {
    platform::VirtualApp slow;
    slow.pid = 600 + i;
    slow.name = "Slow " + std::to_string(i);
    slow.axDelay = 1;
    apps.insert(apps.begin(), slow);
  }
  desktop->virtualWindows().setApps(apps);
  const double start = clock.now();
  auto list = StatusItems::scan();
  EXPECT_FALSE(list.complete);
  EXPECT_LE(clock.now() - start, 0.6 + 0.1 + 1e-9);
  EXPECT_TRUE(list.items.empty());
}

// A desktop without a menu-bar window: the focused application's own bar along the top of the
// display, inside its window and uncovered there, answers as the menu bar.
TEST(ApplicationMenuBar, StandsInForTheSystemsBarOnlyAlongTheTopOfItsOwnWindow) {
  const std::vector<WindowCatalog::Display> displays{{1, platform::Rect{0, 0, 1920, 1080}}};
  auto record = [](int32_t pid, const char* bundleId, platform::Rect bounds) {
    WindowRecord out;
    out.pid = pid;
    out.bundleId = bundleId;
    out.name = bundleId;
    out.bounds = bounds;
    return out;
  };
  struct Case {
    const char* name;
    platform::Rect bar;  // the focused (pid 10) application's bar
    double x, y;
    std::optional<int32_t> pid;
    std::optional<MenuBarArea> area;
  } cases[] = {
      {"on a menu", {0, 0, 800, 24}, 20, 10, 10, MenuBarArea::appMenu},
      {"on the bar past the menus", {0, 0, 800, 24}, 400, 10, 10, MenuBarArea::bar},
      {"below the bar", {0, 0, 800, 24}, 20, 100, 10, std::nullopt},
      {"another window at the top", {0, 0, 800, 24}, 1000, 10, 20, std::nullopt},
      {"under a window that covers the bar", {0, 0, 800, 24}, 650, 10, 30, std::nullopt},
      {"a bar lower in its window", {0, 30, 800, 24}, 20, 40, 10, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WindowCatalog catalog({record(30, "Cover", {600, 0, 100, 100}), record(10, "Editor", {0, 0, 800, 600}),
                           record(20, "Other", {900, 0, 400, 300})},
                          displays, std::nullopt);
    MenuBarSource source;
    source.probe = [](double x, double) -> MenuBarAX::Kind {
      if (x < 150) return MenuBarAX::MenuItem{10, false};
      return MenuBarAX::BarSpace{10};
    };
    source.statusItems = [] { return StatusItemList{}; };
    source.focusedPid = [] { return std::optional<int32_t>(10); };
    source.lookupApp = [](int32_t) { return std::pair<std::optional<std::string>, std::optional<std::string>>(); };
    source.applicationBar = [&] { return std::optional<StatusItem>(StatusItem{10, c.bar}); };
    auto hit = catalog.hit(1, c.x / 1920, c.y / 1080, [](double, double) { return std::nullopt; }, source);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->app.pid, c.pid);
    EXPECT_EQ(hit->layer, 0);
    EXPECT_EQ(hit->menuBar, c.area);
  }
}

}  // namespace
}  // namespace kelo
