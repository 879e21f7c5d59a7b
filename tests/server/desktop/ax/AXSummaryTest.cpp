#include "../SceneFixture.h"
#include "base/Log.h"
#include "server/desktop/ax/AXSummary.h"

#include <gtest/gtest.h>

#include <map>

namespace kelo {
namespace {

using platform::Rect;

// A tree of its own: node n's children and what each says.
class TreeSource : public AXElementSource {
 public:
  std::map<uint64_t, AXNodeInfo> nodes;
  std::map<uint64_t, std::vector<uint64_t>> below;
  int reads = 0;
  std::optional<AXNodeInfo> info(const Element& element) override {
    ++reads;
    auto found = nodes.find(element.node);
    if (found == nodes.end()) return std::nullopt;
    return found->second;
  }
  std::vector<Element> children(const Element& element) override {
    std::vector<Element> out;
    for (uint64_t n : below[element.node]) out.push_back({1, n});
    return out;
  }
  void add(uint64_t parent, uint64_t n, AXNodeInfo node) {
    nodes[n] = std::move(node);
    below[parent].push_back(n);
  }
};

AXNodeInfo button(double y, std::string title = "b") {
  AXNodeInfo node;
  node.role = "AXButton";
  node.title = std::move(title);
  node.frame = Rect{0, y, 10, 10};
  return node;
}

const Rect window{0, 0, 100, 10000};
const auto never = [] { return false; };

TEST(AXSummaryWalk, StopsAtTheLimitAndSaysWhetherAnythingWasLeft) {
  for (int candidates : {59, 60, 61}) {
    TreeSource source;
    source.nodes[0].role = "AXWindow";
    for (int n = 1; n <= candidates; ++n) source.add(0, n, button(n * 10));
    auto result = AXSummary::collect({1, 0}, source, window, 60, 15, never);
    EXPECT_EQ(result.elements.size(), static_cast<size_t>(std::min(candidates, 60))) << candidates;
    EXPECT_EQ(result.truncated, candidates > 60) << candidates;
    EXPECT_EQ(result.elements.back().i, std::min(candidates, 60));
    EXPECT_EQ(result.nodes.size(), result.elements.size());
  }
  // An element left on the stack after the last one listed counts, listable or not.
  TreeSource source;
  source.nodes[0].role = "AXWindow";
  source.add(0, 1, button(10));
  source.add(0, 2, AXNodeInfo{});
  EXPECT_TRUE(AXSummary::collect({1, 0}, source, window, 1, 15, never).truncated);
}

TEST(AXSummaryWalk, DepthTimeAndUnreadableElements) {
  TreeSource source;
  source.nodes[0].role = "AXWindow";
  uint64_t parent = 0;
  for (uint64_t n = 1; n <= 17; ++n) {  // a chain of buttons, one per level
    source.add(parent, n, button(static_cast<double>(n) * 10));
    source.nodes[n].role = "AXGroup";
    source.nodes[n].title = std::nullopt;
    parent = n;
  }
  source.nodes[16].role = "AXButton";
  source.nodes[15].role = "AXButton";
  auto result = AXSummary::collect({1, 0}, source, window, 60, 15, never);
  ASSERT_EQ(result.elements.size(), 1u) << "depth 15 is listed, 16 is never read";
  EXPECT_EQ(result.nodes[0].node, 15u);
  EXPECT_FALSE(result.truncated);

  source.nodes.erase(1);  // unreadable: nothing below it is visited
  EXPECT_TRUE(AXSummary::collect({1, 0}, source, window, 60, 15, never).elements.empty());

  int checks = 0;
  auto spent = AXSummary::collect({1, 0}, source, window, 60, 15, [&] { return ++checks > 1; });
  EXPECT_TRUE(spent.truncated);
}

TEST(AXSummaryWalk, FocusFallsBackToTheApplicationsFocusedElement) {
  TreeSource source;
  source.nodes[0].role = "AXWindow";
  source.add(0, 1, button(10));
  source.add(0, 2, button(30));
  auto result = AXSummary::collect({1, 0}, source, window, 60, 15, never);
  EXPECT_EQ(AXSummary::focusedIndex(result, AXSummary::Element{1, 2}, source), 2);
  EXPECT_EQ(AXSummary::focusedIndex(result, AXSummary::Element{1, 9}, source), std::nullopt);
  EXPECT_EQ(AXSummary::focusedIndex(result, std::nullopt, source), std::nullopt);
  result.elements[1].focused = true;
  EXPECT_EQ(AXSummary::focusedIndex(result, AXSummary::Element{1, 1}, source), 2);
}

class AXSummaryRouteTest : public SceneTest {
 protected:
  void SetUp() override {
    SceneTest::SetUp();
    desktop->apply(platform::VirtualScene::load(fixture("app-windows-scene.json")));
  }
  // Window 42 with `count` buttons and nothing else.
  void buttons(int count) {
    auto windows = desktop->virtualWindows().windows();
    for (auto& window : windows) {
      if (window.entry.id != 42) continue;
      window.ax->children.clear();
      for (int n = 0; n < count; ++n) {
        platform::VirtualAXNode node;
        node.role = "AXButton";
        node.title = "b" + std::to_string(n);
        node.frame = Rect{double(n % 70) * 10, double(n / 70) * 20, 10, 10};
        window.ax->children.push_back(node);
      }
    }
    desktop->virtualWindows().setWindows(windows);
  }
};

TEST_F(AXSummaryRouteTest, SummarisesWhatTheWindowOffers) {
  EXPECT_EQ(get("/app/ax", {{"window", "42"}}), Json::parse(R"({
    "app": {"pid": 200, "bundleId": "com.example.editor", "name": "Éditeur", "englishName": "Editor"},
    "window": 42, "focused": 2, "truncated": false,
    "elements": [
      {"i": 1, "role": "AXButton", "title": "Save", "x": 0.0139, "y": 0.0222, "w": 0.1111, "h": 0.0444,
       "enabled": true, "focused": false},
      {"i": 2, "role": "AXTextField", "title": "Name", "x": 0.1389, "y": 0.0222, "w": 0.2778, "h": 0.0444,
       "enabled": true, "focused": true},
      {"i": 3, "role": "AXStaticText", "subrole": "AXLabel", "title": "Status", "x": 0.4306, "y": 0.0222,
       "w": 0.1389, "h": 0.0444, "enabled": true, "focused": false},
      {"i": 4, "role": "AXButton", "title": "Half", "x": 0.0139, "y": 0.6222, "w": 0.1111, "h": 0.0444,
       "enabled": true, "focused": false},
      {"i": 5, "role": "AXRow", "x": 0.0, "y": 0.2444, "w": 1.0, "h": 0.0444, "enabled": true, "focused": false}
    ]})"));
  EXPECT_EQ(status, 200);
}

TEST_F(AXSummaryRouteTest, LimitsAndTruncation) {
  buttons(61);
  auto answer = get("/app/ax", {{"window", "42"}});
  EXPECT_EQ(answer["elements"].size(), 60u);
  EXPECT_EQ(answer["truncated"], true);
  EXPECT_EQ(get("/app/ax", {{"window", "42"}, {"max", "0"}})["elements"].size(), 1u);
  EXPECT_EQ(get("/app/ax", {{"window", "42"}, {"max", "-5"}})["elements"].size(), 1u);
  buttons(201);
  EXPECT_EQ(get("/app/ax", {{"window", "42"}, {"max", "500"}})["elements"].size(), 200u);
}

TEST_F(AXSummaryRouteTest, Refusals) {
  struct Case {
    std::map<std::string, std::string> query;
    bool trusted;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {{{"window", "42"}, {"max", "abc"}}, false, 400, "max must be an integer"},
      {{{"window", "999"}}, false, 403, "Accessibility permission is not granted to Kelo Desk"},
      {{}, true, 400, "window is required"},
      {{{"window", "999"}}, true, 404, "no window 999"},
      {{{"window", "42"}, {"hide", "com.example.*"}}, true, 403, "window 42 belongs to a hidden app"},
      {{{"window", "45"}}, true, 409, "window 45 is minimized"},
      {{{"window", "43"}},
       true,
       404,
       "window 43 has no Accessibility window right now: the screen is locked or the window is on another desktop or "
       "workspace (the app answers no window elements); the picture still works"},
  };
  for (const auto& c : cases) {
    desktop->virtualPermissions().setAccessibility(c.trusted);
    EXPECT_EQ(get("/app/ax", c.query)["error"], c.error);
    EXPECT_EQ(status, c.status) << c.error;
  }
}

TEST_F(AXSummaryRouteTest, AnUnpairedWindowIsLogged) {
  std::vector<std::string> lines;
  Log::setSink([&](std::string_view line) { lines.emplace_back(line); });
  get("/app/ax", {{"window", "43"}});
  Log::setSink(nullptr);
  // The palette's accessibility window says it lies 100 points right of its window.
  auto line = std::find_if(lines.begin(), lines.end(), [](const std::string& text) {
    return text.starts_with("ax: window 43 at 800,100 300\u00D7200 matches none of ") &&
           text.find(" AX windows [") != std::string::npos && text.find("900,100 300\u00D7200") != std::string::npos &&
           text.ends_with("]");
  });
  EXPECT_NE(line, lines.end());
}

TEST_F(SceneTest, OverlaySummariesNumberAcrossTheirAccessibilityWindows) {
  auto answer = get("/app/ax", {{"window", "12"}});
  ASSERT_EQ(status, 200) << answer.dump();
  ASSERT_EQ(answer["elements"].size(), 1u);
  EXPECT_EQ(answer["elements"][0]["title"], "New mail");
  EXPECT_EQ(answer["elements"][0]["i"], 1);
  EXPECT_EQ(answer["truncated"], false);
  get("/app/ax", {{"window", "13"}});
  EXPECT_EQ(status, 409);
}

}  // namespace
}  // namespace kelo
