#include "../../host/DesktopFixture.h"
#include "base/Log.h"
#include "server/desktop/ax/AXWindows.h"
#include "server/desktop/ax/LiveAXSource.h"
#include "server/desktop/ax/OverlaySurfaces.h"
#include "server/input/FocusProbe.h"

#include <gtest/gtest.h>

#include <map>

namespace kelo {
namespace {

using platform::Rect;
using platform::VirtualAXNode;

VirtualAXNode node(std::string role, std::optional<Rect> frame, std::vector<VirtualAXNode> children = {}) {
  VirtualAXNode n;
  n.role = std::move(role);
  n.frame = frame;
  n.children = std::move(children);
  return n;
}

TEST(AXWindowMatch, PairsWithinFourPointsAndPrefersTheClosestThenTheEarlier) {
  const Rect target{100, 100, 400, 300};
  struct Case {
    std::vector<Rect> candidates;
    std::optional<size_t> best;
  };
  const Case cases[] = {
      {{{104, 96, 404, 296}}, 0},
      {{{104.5, 100, 400, 300}}, std::nullopt},
      {{{100, 100, 400, 304.5}}, std::nullopt},
      {{{102, 100, 400, 300}, {98, 100, 400, 300}}, 0},  // equally close: the earlier
      {{{103, 100, 400, 300}, {101, 100, 400, 300}}, 1},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(AXWindowMatch::best(target, c.candidates), c.best);
}

TEST(AXNodeInfo, LabelIsTheFirstTextThatIsNotBlankTrimmedToTwoHundredCharacters) {
  AXNodeInfo info;
  info.title = " \t\n ";
  info.description = "\n Save \u2028";
  EXPECT_EQ(info.label(), "Save");
  info.title = std::string(250, 'a');
  EXPECT_EQ(info.label(), std::string(200, 'a'));
  std::string flags;
  for (int i = 0; i < 201; ++i) flags += "\U0001F1E9\U0001F1EA";  // one character, two code points
  info.title = flags;
  EXPECT_EQ(info.label()->size(), 200 * std::string("\U0001F1E9\U0001F1EA").size());
  EXPECT_FALSE(AXNodeInfo{}.label());
}

class AXReadingTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    desktop->virtualAccessibility().setClock(clock);
    Log::setSink([this](std::string_view line) { logged.emplace_back(line); });
  }
  void TearDown() override {
    Log::setSink({});
    DesktopTest::TearDown();
  }
  void scene(std::vector<platform::VirtualApp> apps, std::vector<platform::VirtualWindow> windows) {
    desktop->virtualWindows().setApps(std::move(apps));
    desktop->virtualWindows().setWindows(std::move(windows));
  }
  static platform::VirtualApp app(int32_t pid, std::string bundleId) {
    platform::VirtualApp a;
    a.pid = pid;
    a.bundleId = std::move(bundleId);
    a.name = "app";
    return a;
  }
  static platform::VirtualWindow window(int32_t pid, uint32_t id, Rect bounds, std::optional<VirtualAXNode> ax,
                                        int layer = 0) {
    platform::VirtualWindow w;
    w.entry.pid = pid;
    w.entry.id = id;
    w.entry.bounds = bounds;
    w.entry.layer = layer;
    w.ax = std::move(ax);
    return w;
  }
  // The surfaces of a window's tree.
  std::vector<Rect> surfaces(const VirtualAXNode& tree, const Rect& area, int maxNodes = 150) {
    scene({app(7, "com.example.a")}, {window(7, 1, area, tree)});
    auto& ax = desktop->accessibility();
    LiveAXSource source(ax);
    auto windows = AXWindows::list(7, true);
    if (windows.empty()) return {};
    return OverlaySurfaces::collect(windows[0].element, source, area, 8, maxNodes, [] { return false; });
  }

  ManualClock clock;
  std::vector<std::string> logged;
};

TEST_F(AXReadingTest, InfoReadsTheBatchAndAsksSettableAndActionsOnlyWhereTheyCount) {
  VirtualAXNode row = node("AXRow", Rect{0, 0, 10, 10});
  row.selectable = true;
  VirtualAXNode group = node("AXGroup", std::nullopt);
  group.title = "Play";
  group.actions = {"AXShowMenu", "AXPress"};
  VirtualAXNode unlabelled = node("AXGroup", std::nullopt);
  unlabelled.actions = {"AXPress"};
  VirtualAXNode field = node("AXTextField", Rect{1, 2, 3, 4});
  field.placeholder = "Search";
  field.enabled = false;
  field.focused = true;
  field.selectable = true;
  scene({app(7, "com.example.a")},
        {window(7, 1, Rect{0, 0, 100, 100}, node("AXWindow", Rect{0, 0, 100, 100}, {row, group, unlabelled, field}))});
  LiveAXSource source(desktop->accessibility());
  auto windows = AXWindows::list(7, true);
  ASSERT_EQ(windows.size(), 1u);
  auto children = source.children(windows[0].element);
  ASSERT_EQ(children.size(), 4u);
  std::vector<AXNodeInfo> infos;
  for (const auto& child : children) infos.push_back(source.info(child).value());
  EXPECT_TRUE(infos[0].selectable);
  EXPECT_TRUE(infos[1].pressable);
  EXPECT_FALSE(infos[2].pressable);
  EXPECT_EQ(infos[3].frame, (Rect{1, 2, 3, 4}));
  EXPECT_EQ(infos[3].label(), "Search");
  EXPECT_FALSE(infos[3].enabled);
  EXPECT_TRUE(infos[3].focused);
  EXPECT_FALSE(infos[3].selectable);
  EXPECT_TRUE(infos[1].enabled);  // not given: enabled
  EXPECT_FALSE(infos[1].frame);
}

TEST_F(AXReadingTest, WindowsOfAnApplicationLogWhatTheyLeaveOut) {
  auto failing = app(8, "com.example.b");
  failing.axError = platform::AXError::cannotComplete;
  VirtualAXNode frameless = node("AXWindow", std::nullopt);
  VirtualAXNode minimized = node("AXWindow", Rect{0, 0, 50, 50});
  minimized.minimized = true;
  scene({app(7, "com.example.a"), failing},
        {window(7, 1, Rect{0, 0, 50, 50}, minimized), window(7, 2, Rect{0, 0, 50, 50}, frameless)});
  auto windows = AXWindows::list(7, false);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_TRUE(windows[0].minimized);
  EXPECT_TRUE(AXWindows::list(8, false).empty());
  EXPECT_TRUE(AXWindows::list(8, true).empty());
  EXPECT_EQ(logged, (std::vector<std::string>{"ax: windows of pid 7: 2 listed, 1 with a frame",
                                              "ax: windows of pid 8: error -25204"}));
}

TEST_F(AXReadingTest, FrameLogsReadFailures) {
  scene({app(7, "com.example.a")}, {window(7, 1, Rect{0, 0, 50, 50}, node("AXWindow", std::nullopt))});
  LiveAXSource source(desktop->accessibility());
  auto listed = desktop->accessibility().attribute(desktop->accessibility().application(7), "AXWindows", 1e9);
  auto element = std::get<std::vector<platform::AXElement>>(listed.value).at(0);
  EXPECT_FALSE(source.frame(element, false));
  EXPECT_FALSE(source.frame(element, true));
  EXPECT_EQ(logged, std::vector<std::string>{"ax: frame read failed: position -25212, size -25212"});
}

TEST_F(AXReadingTest, ApplicationsAreSwitchedOnOncePerProcess) {
  auto browser = app(31, "com.google.Chrome.canary");
  scene({app(30, "com.example.a"), browser}, {});
  for (int i = 0; i < 2; ++i) {
    AXWindows::list(30, true);
    AXWindows::list(31, true);
  }
  using Set = std::vector<std::pair<int32_t, std::string>>;
  EXPECT_EQ(desktop->virtualAccessibility().attributesSet(),
            (Set{{30, "AXManualAccessibility"}, {31, "AXManualAccessibility"}, {31, "AXEnhancedUserInterface"}}));
  EXPECT_TRUE(FocusProbe::isChromiumBrowser("org.chromium.Chromium"));
  EXPECT_FALSE(FocusProbe::isChromiumBrowser("com.google.Chromeish"));
}

TEST_F(AXReadingTest, OverlayWalkTakesSmallPanelsAndSkipsWhatLiesInsideThem) {
  const Rect area{0, 0, 1000, 1000};
  // A panel 70% wide is not a surface; its children are.
  auto wide = node("AXGroup", Rect{0, 0, 700, 200},
                   {node("AXButton", Rect{0, 0, 100, 100}), node("AXButton", Rect{200, 0, 100, 100})});
  EXPECT_EQ(surfaces(node("AXWindow", area, {wide}), area), (std::vector<Rect>{{0, 0, 100, 100}, {200, 0, 100, 100}}));
  // Equal rectangles appear once; one inside another found elsewhere is left out.
  auto tree = node("AXWindow", area,
                   {node("AXGroup", Rect{500, 500, 100, 100}), node("AXGroup", Rect{500, 500, 100, 100}),
                    node("AXGroup", std::nullopt, {node("AXButton", Rect{510, 510, 10, 10})}),
                    node("AXGroup", Rect{-50, 900, 40, 40})});  // outside the area
  EXPECT_EQ(surfaces(tree, area), (std::vector<Rect>{{500, 500, 100, 100}}));
  // Sixteen surfaces at most.
  std::vector<VirtualAXNode> many;
  for (int i = 0; i < 17; ++i) many.push_back(node("AXGroup", Rect{i * 50.0, 0, 40, 40}));
  auto found = surfaces(node("AXWindow", area, many), area);
  ASSERT_EQ(found.size(), 16u);
  EXPECT_EQ(found.back(), (Rect{750, 0, 40, 40}));
  // The node budget counts the root.
  EXPECT_EQ(surfaces(node("AXWindow", area, many), area, 3).size(), 2u);
  EXPECT_TRUE(surfaces(node("AXWindow", area, many), area, 0).empty());
}

TEST_F(AXReadingTest, AccessibilityWindowsOfAnOverlayAreThePairedOneElseThoseInside) {
  const Rect bounds{0, 0, 1000, 800};
  scene({app(7, "com.example.a")},
        {window(7, 1, Rect{-3, -3, 1006, 806}, node("AXWindow", Rect{-3, -3, 1006, 806})),
         window(7, 2, Rect{-5, 0, 1010, 800}, node("AXWindow", Rect{-5, 0, 1010, 800})),
         window(7, 3, Rect{10, 10, 100, 100}, node("AXWindow", Rect{10, 10, 100, 100})),
         window(7, 4, Rect{300, 300, 100, 100}, node("AXWindow", Rect{300, 300, 100, 100}))});
  auto frames = [](const std::vector<AXWindowInfo>& windows) {
    std::vector<Rect> out;
    for (const auto& w : windows) out.push_back(w.frame);
    return out;
  };
  // 3 points larger on every side is inside; 5 is not; the owner's other windows stand apart.
  EXPECT_EQ(frames(OverlaySurfaces::axWindows(7, bounds, {Rect{300, 300, 100, 100}})),
            (std::vector<Rect>{{-3, -3, 1006, 806}, {10, 10, 100, 100}}));
  EXPECT_EQ(frames(OverlaySurfaces::axWindows(7, Rect{10, 10, 102, 100}, {})), (std::vector<Rect>{{10, 10, 100, 100}}));
  EXPECT_EQ(OverlaySurfaces::unionOf({Rect{1, 2, 3, 4}}), (Rect{1, 2, 3, 4}));
  EXPECT_EQ(OverlaySurfaces::unionOf({Rect{0, 0, 1, 1}, Rect{5, 5, 1, 1}}), (Rect{0, 0, 6, 6}));
  EXPECT_FALSE(OverlaySurfaces::unionOf({}));
}

TEST_F(AXReadingTest, LiveSurfacesShareOneHalfSecondAcrossTheTrees) {
  auto slow = app(7, "com.example.a");
  slow.axDelay = 0.05;
  std::vector<VirtualAXNode> panels;
  for (int i = 0; i < 12; ++i) panels.push_back(node("AXGroup", Rect{i * 60.0, 0, 50, 50}));
  const Rect bounds{0, 0, 1000, 800};
  scene({slow}, {window(7, 1, bounds, node("AXWindow", bounds, panels))});
  const double start = clock.now();
  auto found = OverlaySurfaces::live(7, bounds, {});
  EXPECT_LT(found.size(), 12u);
  EXPECT_FALSE(found.empty());
  EXPECT_LE(clock.now() - start, 0.5 + 2 * 0.3);
  desktop->virtualPermissions().setAccessibility(false);
  EXPECT_TRUE(OverlaySurfaces::live(7, bounds, {}).empty());
  EXPECT_FALSE(AXHit::pid(10, 10));
}

TEST_F(AXReadingTest, HitPidIsTheOwnerOfTheElementAtThePoint) {
  scene({app(7, "com.example.a")}, {window(7, 1, Rect{0, 0, 100, 100}, std::nullopt)});
  EXPECT_EQ(AXHit::pid(50, 50), 7);
  EXPECT_FALSE(AXHit::pid(500, 500));
}

}  // namespace
}  // namespace kelo
