#include "../../host/DesktopFixture.h"
#include "server/desktop/filters/NativeContentFilter.h"
#include "server/desktop/filters/NativeFilterPlan.h"
#include "server/desktop/catalog/AppNames.h"
#include "server/desktop/catalog/WindowCatalog.h"
#include "server/host/routes/Routes.h"
#include "platform/virtual/VirtualScene.h"
#include "support/CapturingTransport.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

using platform::Rect;

const platform::WindowLevels levels;

WindowRecord record(int32_t pid, std::optional<std::string> bundleId, std::string name, Rect bounds,
                    uint32_t id, int layer = 0) {
  WindowRecord r;
  r.pid = pid;
  r.bundleId = std::move(bundleId);
  r.name = std::move(name);
  r.bounds = bounds;
  r.id = id;
  r.layer = layer;
  return r;
}

const AppRef finder{10, std::string("com.apple.finder"), "Finder", std::nullopt};
const std::vector<WindowCatalog::Display> twoDisplays{{1, Rect{0, 0, 1200, 800}}, {2, Rect{1200, 0, 800, 600}}};

TEST(WindowCatalog, KeepsCountingWindowsAndFoldsSystemOnesIntoTheFinder) {
  WindowCatalog catalog(
      {
          record(20, "com.example.mail", "Mail", Rect{0, 0, 400, 800}, 1),
          record(30, "com.apple.dock", "Dock", Rect{0, 760, 1200, 40}, 2, 20),
          record(40, std::nullopt, "Window Server", Rect{0, 0, 1200, 24}, 3, levels.mainMenu),
          record(40, std::nullopt, "Window Server", Rect{0, 0, 50, 50}, 4, 5),           // above the desktop
          record(50, "com.apple.controlcenter", "CC", Rect{0, 0, 1200, 800}, 5, 30),    // backdrop
          record(20, "com.example.mail", "Mail", Rect{1100, 0, 400, 300}, 6),           // centre on 2
          record(60, std::nullopt, "tool", Rect{0, 0, 0, 10}, 7),                       // no size
          record(70, "com.example.cursor", "x", Rect{0, 0, 10, 10}, 8, levels.cursor),  // too high
      },
      twoDisplays, finder);
  Json all = catalog.json(std::nullopt, std::nullopt);
  EXPECT_EQ(all["apps"], Json::parse(R"([{"bundleId":"com.example.mail","name":"Mail","pid":20,"windows":2},
                                          {"bundleId":"com.apple.finder","name":"Finder","pid":10,"windows":2}])"));
  ASSERT_EQ(all["windows"].size(), 4u);
  EXPECT_EQ(all["windows"][0], Json::parse(R"({"pid":20,"display":1,"x":0.0,"y":0.0,"w":0.3333,"h":1.0,"layer":0})"));
  EXPECT_EQ(all["windows"][1]["pid"], 10);
  EXPECT_EQ(all["windows"][3], Json::parse(R"({"pid":20,"display":2,"x":0.0,"y":0.0,"w":0.375,"h":0.5,"layer":0})"));
  EXPECT_TRUE(all["focused"].is_null());
  EXPECT_EQ(catalog.json(1, finder)["windows"].size(), 3u);
  EXPECT_EQ(catalog.json(1, finder)["focused"]["name"], "Finder");

  WindowCatalog noFinder(catalog.records(), twoDisplays, std::nullopt);
  EXPECT_EQ(noFinder.json(std::nullopt, std::nullopt)["apps"][1]["name"], "Dock");
}

TEST(WindowCatalog, AppJsonNamesBundlelessProcessesWithNull) {
  EXPECT_EQ(AppRef({5, std::nullopt, "tool", std::nullopt}).json(), Json::parse(R"({"pid":5,"bundleId":null,"name":"tool"})"));
  EXPECT_EQ(AppRef({5, std::string("a.b"), "A", std::string("A")}).json().count("englishName"), 0u);
  EXPECT_EQ(AppRef({5, std::string("a.b"), "Ä", std::string("A")}).json()["englishName"], "A");
}

TEST(WindowCatalog, MaskOpsCoverOthersRevealAllowedAboveAndBlankHiddenLabels) {
  WindowCatalog catalog(
      {
          record(41, "com.apple.systemuiserver", "SUI", Rect{0, 0, 1200, 24}, 4, levels.status),
          record(20, "com.example.mail", "Mail", Rect{0, 0, 600, 400}, 1),            // above a mask
          record(30, "com.example.secret", "Secret", Rect{600, 0, 600, 400}, 2),
          record(40, std::nullopt, "tool", Rect{0, 400, 600, 400}, 3),
          record(20, "com.example.mail", "Mail", Rect{0, 0, 1200, 800}, 5),           // back: nothing to reveal
          record(10, "com.apple.finder", "Finder", Rect{0, 0, 1200, 800}, 6, levels.desktopIcon),
      },
      twoDisplays, finder);
  auto ops = catalog.maskOps(1, {"COM.EXAMPLE.MAIL"}, HiddenApps::parse("com.example.secret"));
  std::vector<MaskOp> expected{
      MaskOp::mask(Rect{0, 0.5, 0.5, 0.5}, "tool"),
      MaskOp::mask(Rect{0.5, 0, 0.5, 0.5}, ""),
      MaskOp::reveal(Rect{0, 0, 0.5, 0.5}),
      MaskOp::reveal(Rect{0, 0, 1, 0.03}),  // Apple's status items stay visible
  };
  EXPECT_EQ(ops, expected);
  EXPECT_TRUE(catalog.maskOps(9, {}, HiddenApps()).empty());
}

TEST(NativeFilterPlan, ShowsVisibleAppsAndSystemSurfacesOnly) {
  std::vector<WindowRecord> records{
      record(20, "com.example.mail", "Mail", Rect{0, 0, 10, 10}, 1),
      record(30, "com.example.notes", "Notes", Rect{0, 0, 10, 10}, 2),
      record(20, "com.example.mail", "Mail", Rect{0, 0, 10, 10}, 3, 3),
      record(99, "com.example.self", "Me", Rect{0, 0, 10, 10}, 4),
      record(40, std::nullopt, "Window Server", Rect{0, 0, 10, 10}, 5, levels.mainMenu),
      record(41, "com.apple.dock", "Dock", Rect{0, 0, 10, 10}, 6, 20),
      record(42, "ca.mervo.kelodesk.menubar", "Kelo", Rect{0, 0, 10, 10}, 7),
      record(20, "com.example.mail", "Mail", Rect{0, 0, 10, 10}, 0),
  };
  HiddenApps hidden;
  auto plan = NativeFilterPlan::make(records, {"Com.Example.Mail", "ca.mervo.kelodesk.menubar"}, hidden, 99);
  EXPECT_EQ(plan.appPids, (std::vector<int32_t>{20, 40}));
  EXPECT_EQ(plan.windowIds, (std::vector<uint32_t>{1, 3, 5}));
  EXPECT_TRUE(plan.exceptWindowIds.empty());
  auto withFinder = NativeFilterPlan::make(records, {"com.apple.finder"}, HiddenApps::parse("com.example.mail"), 99);
  EXPECT_EQ(withFinder.windowIds, (std::vector<uint32_t>{5, 6}));
}

TEST(NativeContentFilter, UsesWindowsWhenAllAreKnownElseApplications) {
  NativeFilterPlan plan{{20}, {8}, {1, 3}};
  platform::ShareableContent content{{1}, {{1, 20}, {3, 20}, {8, 20}}, {20}};
  auto byWindow = nativeContentFilter(plan, 1, content);
  EXPECT_EQ(byWindow.kind, platform::ContentFilter::Kind::includingWindows);
  EXPECT_EQ(byWindow.windows, (std::vector<uint32_t>{1, 3}));

  content.windows.erase(content.windows.begin());
  auto byApp = nativeContentFilter(plan, 1, content);
  EXPECT_EQ(byApp.kind, platform::ContentFilter::Kind::includingApplications);
  EXPECT_EQ(byApp.applications, std::vector<int32_t>{20});
  EXPECT_EQ(byApp.windows, std::vector<uint32_t>{8});

  content.applications.clear();
  try {
    nativeContentFilter(plan, 1, content);
    FAIL();
  } catch (const NativeFilterUnavailable& error) {
    EXPECT_STREQ(error.what(), "no SCRunningApplication for pid 20");
  }
}

class WindowsRoute : public DesktopTest {
 protected:
  Json get(std::map<std::string, std::string> query) {
    HTTPRequest request;
    request.method = "GET";
    request.path = "/windows";
    request.query = std::move(query);
    auto transport = std::make_shared<CapturingTransport>();
    {
      Connection connection(transport);
      Router::windows(request, connection);
    }
    EXPECT_EQ(transport->status(), 200);
    return transport->json();
  }
};

TEST_F(WindowsRoute, ListsTheDesktopsWindowsWithTheFocusedApp) {
  desktop->apply(platform::VirtualScene::parse(R"({
    "displays": [{"id": 1, "width": 1000, "height": 500, "main": true}, {"id": 2, "width": 500, "height": 500}],
    "apps": [{"pid": 501, "bundleId": "com.example.mail", "name": "Mail"}],
    "windows": [{"id": 3, "pid": 501, "x": 1100, "y": 0, "width": 100, "height": 100},
                {"id": 2, "pid": 501, "x": 0, "y": 0, "width": 500, "height": 250},
                {"id": 1, "pid": 777, "owner": "helper", "x": 0, "y": 250, "width": 100, "height": 100}],
    "focusedPid": 501})"));
  Json all = get({});
  EXPECT_EQ(all["apps"][0], Json::parse(R"({"pid":501,"bundleId":"com.example.mail","name":"Mail","windows":2})"));
  EXPECT_EQ(all["apps"][1]["name"], "helper");
  EXPECT_EQ(all["windows"].size(), 3u);
  EXPECT_EQ(all["focused"]["pid"], 501);
  Json second = get({{"display", "2"}});
  ASSERT_EQ(second["windows"].size(), 1u);
  EXPECT_EQ(second["windows"][0]["x"], 0.2);

  desktop->virtualPermissions().setAccessibility(false);
  EXPECT_TRUE(get({})["focused"].is_null());
  try {
    get({{"display", "9"}});
    FAIL();
  } catch (const HTTPError& error) {
    EXPECT_EQ(error.message, "unknown display 9");
  }
}

}  // namespace
}  // namespace kelo

namespace kelo {
namespace {

using platform::Rect;

WindowRecord backdrop(int32_t pid, std::string bundleId, uint32_t id, Rect bounds, int layer = 23) {
  WindowRecord r;
  r.pid = pid;
  r.bundleId = std::move(bundleId);
  r.name = "n";
  r.bounds = bounds;
  r.id = id;
  r.layer = layer;
  return r;
}

const std::vector<WindowCatalog::Display> oneDisplay{{1, Rect{0, 0, 1000, 800}}};

TEST(WindowCatalog, OverlayResolutionReplacesBackdropsByTheirSurfaces) {
  std::vector<WindowRecord> records{
      backdrop(5, "com.apple.notificationcenterui", 1, Rect{0, 0, 1000, 800}),
      backdrop(5, "com.apple.notificationcenterui", 2, Rect{10, 10, 50, 50}),  // not full-screen
      backdrop(6, "com.apple.controlcenter", 3, Rect{0, 0, 1000, 800}),
      backdrop(7, "com.example.other", 4, Rect{0, 0, 1000, 800}),              // not a system overlay
      backdrop(8, "com.apple.dock", 5, Rect{0, 0, 1000, 800}, platform::WindowLevels().mainMenu),
  };
  std::vector<std::pair<int32_t, std::vector<Rect>>> asked;
  auto surfaces = [&](int32_t pid, const Rect&, const std::vector<Rect>& others) {
    asked.emplace_back(pid, others);
    if (pid == 5) return std::vector<Rect>{{900, 700, 200, 200}, {100, 100, 0.5, 40}, {200, 200, 30, 30}};
    return std::vector<Rect>{};
  };
  auto resolved = WindowCatalog::resolvingOverlays(records, oneDisplay, surfaces);
  ASSERT_EQ(resolved.size(), 6u);
  EXPECT_EQ(resolved[0].bounds, (Rect{900, 700, 100, 100}));  // clipped to the window
  EXPECT_EQ(resolved[1].bounds, (Rect{200, 200, 30, 30}));    // the thin one is gone
  EXPECT_EQ(resolved[0].id, 1u);
  EXPECT_EQ(resolved[1].id, 1u);
  EXPECT_EQ(resolved[3].bounds, (Rect{0, 0, 1000, 800}));     // nothing found: unchanged
  ASSERT_EQ(asked.size(), 2u);                                // only the two candidates were asked
  EXPECT_EQ(asked[0].second, (std::vector<Rect>{Rect{10, 10, 50, 50}}));

  WindowCatalog catalog(resolved, oneDisplay, std::nullopt);
  Json listing = catalog.json(std::nullopt, std::nullopt);
  EXPECT_EQ(listing["apps"][0]["windows"], 2);  // the surfaces and the small window: 2 windows
  EXPECT_EQ(listing["apps"].size(), 3u);        // the control centre's backdrop is dropped
}

TEST(WindowCatalog, ClassifiesOverlaysAndSystemMenuBars) {
  const platform::WindowLevels levels;
  WindowCatalog catalog({}, oneDisplay, std::nullopt);
  struct Case {
    std::optional<std::string> bundleId;
    std::string name;
    int layer;
    bool overlay;
    bool menuBar;
  };
  const Case cases[] = {
      {"com.example.app", "App", 3, true, false},
      {"com.example.app", "App", 0, false, false},
      {"com.apple.loginwindow", "Login", 3, false, false},
      {"com.apple.ScreenSaver.Engine", "Saver", 3, false, false},
      {std::nullopt, "Window Server", 3, false, false},
      {std::nullopt, "tool", 3, true, false},
      {std::nullopt, "Window Server", levels.mainMenu, false, true},
      {std::nullopt, "tool", levels.status, false, false},
      {"com.apple.systemuiserver", "SUI", levels.status, false, true},
      {"com.example.weather", "Weather", levels.status, false, false},
  };
  for (const auto& c : cases) {
    WindowRecord r;
    r.bundleId = c.bundleId;
    r.name = c.name;
    r.layer = c.layer;
    EXPECT_EQ(catalog.isOverlay(r), c.overlay) << c.name << " " << c.layer;
    EXPECT_EQ(catalog.isSystemMenuBar(r), c.menuBar) << c.name << " " << c.layer;
  }
}

class AppNamesTest : public DesktopTest {};

TEST_F(AppNamesTest, EnglishNamesAreLookedUpOncePerIdIgnoringCase) {
  platform::VirtualApp mail;
  mail.pid = 5;
  mail.bundleId = "com.example.Mail";
  mail.englishName = "Mail";
  platform::VirtualApp blank;
  blank.pid = 6;
  blank.bundleId = "com.example.blank";
  blank.englishName = " \t ";
  desktop->virtualWindows().setApps(std::vector<platform::VirtualApp>{mail, blank});
  EXPECT_EQ(AppNames::english(std::string("COM.EXAMPLE.MAIL")), "Mail");
  EXPECT_FALSE(AppNames::english(std::string("com.example.blank")));
  EXPECT_FALSE(AppNames::english(std::nullopt));
  EXPECT_FALSE(AppNames::english(std::string()));
  // Found or not, the answer is kept.
  mail.englishName = "Post";
  blank.englishName = "Blank";
  desktop->virtualWindows().setApps(std::vector<platform::VirtualApp>{mail, blank});
  EXPECT_EQ(AppNames::english(std::string("com.example.mail")), "Mail");
  EXPECT_FALSE(AppNames::english(std::string("com.example.blank")));
}

TEST_F(AppNamesTest, WithTheDockFocusedTheFinderIsFocused) {
  platform::VirtualApp finder;
  finder.pid = 10;
  finder.bundleId = "com.apple.finder";
  finder.name = "Finder";
  platform::VirtualApp dock;
  dock.pid = 11;
  dock.bundleId = "com.apple.dock";
  dock.name = "Dock";
  desktop->virtualWindows().setApps(std::vector<platform::VirtualApp>{finder, dock});
  desktop->virtualWindows().setFocusedPid(11);
  auto catalog = WindowCatalog::current();
  ASSERT_TRUE(catalog.focusedApp());
  EXPECT_EQ(catalog.focusedApp()->pid, 10);
}

}  // namespace
}  // namespace kelo
