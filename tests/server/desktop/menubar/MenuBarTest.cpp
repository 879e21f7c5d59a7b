#include "../SceneFixture.h"
#include "server/desktop/menubar/MenuBar.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

using platform::Rect;
using platform::VirtualAXNode;

VirtualAXNode item(double x, double width, std::vector<VirtualAXNode> children = {}) {
  VirtualAXNode n;
  n.frame = Rect{x, 0, width, 24};
  n.children = std::move(children);
  return n;
}

VirtualAXNode text(double x) {
  VirtualAXNode n;
  n.role = "AXStaticText";
  n.frame = Rect{x, 2, 10, 20};
  return n;
}

TEST_F(SceneTest, ProbeTellsMenuItemsBarSpaceAndExtras) {
  using namespace MenuBarAX;
  struct Case {
    double x;
    Kind kind;
  };
  const Case cases[] = {
      {20, MenuItem{200, true}}, {60, MenuItem{200, false}}, {150, MenuItem{200, false}},
      {700, BarSpace{200}},      {1310, Extras{400}},        {1435, Extras{301}},  // the bar around the clock
  };
  for (const auto& c : cases) EXPECT_EQ(MenuBarAXProbe::element(c.x, 10), c.kind) << c.x;
  EXPECT_EQ(MenuBarAXProbe::element(240, 400), Kind(Outside{}));  // a window's element
  desktop->virtualPermissions().setAccessibility(false);
  EXPECT_EQ(MenuBarAXProbe::element(20, 10), Kind(Unavailable{}));
  EXPECT_TRUE(StatusItems::scan().items.empty());
  EXPECT_FALSE(StatusItems::scan().complete);
  EXPECT_FALSE(MenuBarSource::live().focusedPid());
}

TEST_F(SceneTest, ProbeClimbsAtMostFourLevelsToItsItem) {
  auto apps = desktop->virtualWindows().apps();
  auto& editor = apps[2];
  ASSERT_EQ(editor.pid, 200);
  // Text three levels below the item is found; five levels below it is not.
  editor.menuBar->children.push_back(item(300, 40, {item(300, 40, {item(300, 40, {text(305)})})}));
  editor.menuBar->children.push_back(
      item(400, 40, {item(400, 40, {item(400, 40, {item(400, 40, {item(400, 40, {text(405)})})})})}));
  for (auto& child : editor.menuBar->children) {
    if (!child.role) child.role = "AXMenuBarItem";
  }
  desktop->virtualWindows().setApps(apps);
  EXPECT_EQ(MenuBarAXProbe::element(306, 10), MenuBarAX::Kind(MenuBarAX::MenuItem{200, false}));
  EXPECT_EQ(MenuBarAXProbe::element(406, 10), MenuBarAX::Kind(MenuBarAX::Outside{}));
}

TEST_F(SceneTest, ScanListsVisibleItemsOfApplicationsThatMayShowThemselves) {
  auto apps = desktop->virtualWindows().apps();
  apps[4].extrasBar->children.push_back(item(1360, 0));  // hidden: no width
  platform::VirtualApp hidden;
  hidden.pid = 901;
  hidden.policy = platform::ActivationPolicy::prohibited;
  hidden.extrasBar = item(1000, 30, {item(1000, 30)});
  apps.push_back(hidden);
  desktop->virtualWindows().setApps(apps);
  auto list = StatusItems::scan();
  EXPECT_TRUE(list.complete);
  EXPECT_EQ(list.items, (std::vector<StatusItem>{{301, Rect{1380, 0, 50, 24}}, {400, Rect{1300, 0, 30, 24}}}));
}

}  // namespace
}  // namespace kelo
