#include "server/desktop/automation/Automation.h"
#include "server/desktop/automation/AutomationOverlay.h"

#include "base/Log.h"
#include "server/host/DesktopFixture.h"
#include "server/host/state/EventFeed.h"
#include "server/host/state/ScreenStateTracker.h"
#include "support/JPEGDecoding.h"
#include "support/RouteCall.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace kelo {
namespace {

using enum AutomationEffect;

TEST(AutomationCore, Transitions) {
  AutomationCore core;
  EXPECT_EQ(core.set(false, ""), std::vector<AutomationEffect>{});
  EXPECT_EQ(core.set(true, "bot"), (std::vector<AutomationEffect>{installTap, showBorder}));
  EXPECT_EQ(core.label, "bot");
  EXPECT_FALSE(core.esc);
  core.esc = true;
  EXPECT_EQ(core.set(true, "bot"), std::vector<AutomationEffect>{});
  EXPECT_EQ(core.set(true, "other"), std::vector<AutomationEffect>{showBorder});
  EXPECT_TRUE(core.esc);
  EXPECT_EQ(core.set(false, ""), (std::vector<AutomationEffect>{removeTap, hideBorder}));
  EXPECT_EQ(core, AutomationCore{});
  EXPECT_EQ(core.escape(), std::vector<AutomationEffect>{});
  core.set(true, "");
  EXPECT_EQ(core.escape(), (std::vector<AutomationEffect>{removeTap, hideBorder, emitAbort}));
  EXPECT_EQ(core, AutomationCore{});
}

TEST(AutomationCore, Parsing) {
  struct Case {
    std::string body;
    std::optional<std::pair<bool, std::string>> parsed;
    std::string error;
  } cases[] = {
      {R"({"active":true})", std::make_pair(true, std::string()), ""},
      {R"({"active":false,"label":null})", std::make_pair(false, std::string()), ""},
      {R"({"active":true,"label":"a\tb\nc"})", std::make_pair(true, std::string("a b c")), ""},
      {R"({"active":true,"label":"  x \u200b  y  "})", std::make_pair(true, std::string("x y")), ""},
      {R"({"active":true,"label":")" + std::string(50, 'z') + "\"}", std::make_pair(true, std::string(40, 'z')), ""},
      {R"({"active":1})", std::nullopt, "active must be a boolean"},
      {R"({"active":"true"})", std::nullopt, "active must be a boolean"},
      {R"({"label":"x"})", std::nullopt, "active must be a boolean"},
      {R"({"active":true,"label":5})", std::nullopt, "label must be a string"},
      {"[]", std::nullopt, "body must be a JSON object"},
      {"", std::nullopt, "body must be a JSON object"},
  };
  for (const auto& c : cases) {
    if (c.parsed) {
      EXPECT_EQ(AutomationCore::parse(c.body), *c.parsed) << c.body;
      continue;
    }
    try {
      AutomationCore::parse(c.body);
      ADD_FAILURE() << c.body;
    } catch (const HTTPError& error) {
      EXPECT_EQ(error.status, 400);
      EXPECT_EQ(error.message, c.error) << c.body;
    }
  }
}

TEST(AutomationOverlayGeometry, CapsuleTexts) {
  using AutomationOverlayGeometry::capsuleText;
  EXPECT_EQ(capsuleText("", true, false), "Automation is using this computer \u00b7 press Esc to stop");
  EXPECT_EQ(capsuleText("bot", false, false), "bot is using this computer");
  EXPECT_EQ(capsuleText("", false, true), "\u81ea\u52a8\u5316\u7a0b\u5e8f\u6b63\u5728\u4f7f\u7528\u8fd9\u53f0\u7535\u8111");
  EXPECT_EQ(capsuleText("bot", true, true),
            "bot \u6b63\u5728\u4f7f\u7528\u8fd9\u53f0\u7535\u8111 \u00b7 \u6309 Esc \u505c\u6b62");
  auto capsule = AutomationOverlayGeometry::capsule("bot is using this computer", false);
  EXPECT_GT(capsule.width, 28);
  EXPECT_GT(capsule.height, 12);
}

// Automation mode on the virtual desktop, with a running tracker so that the abort reaches
// an event feed.
class AutomationTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    Log::setSink([this](std::string_view line) {
      std::lock_guard guard(logLock);
      logged.emplace_back(line);
    });
    tracker->setInputs([] { return ScreenStateInputs{true, true, 1, ConsoleState{false}}; });
    tracker->start();
    feed.open(clock.now());
  }
  void TearDown() override {
    Automation::shared().set(false, "");
    settle();
    tracker->stop();
    Log::setSink(nullptr);
    DesktopTest::TearDown();
  }
  Json post(const std::string& body) {
    HTTPRequest request;
    request.method = "POST";
    request.path = "/automation";
    request.body = body;
    auto reply = callRoute(request);
    settle();
    return reply->json();
  }
  void settle() { Automation::shared().settle(); }
  bool wasLogged(const std::string& line) {
    std::lock_guard guard(logLock);
    return std::find(logged.begin(), logged.end(), line) != logged.end();
  }
  std::vector<std::string> feedLines() { return feed.next(true, clock.now()); }
  size_t borderWindows() {
    size_t n = 0;
    for (const auto& window : desktop->virtualWindows().windows()) {
      n += window.entry.pid == ::getpid() ? 1 : 0;
    }
    return n;
  }

  ManualClock clock{100.0, 1'700'000'000'000};
  std::shared_ptr<ScreenStateTracker> tracker = std::make_shared<ScreenStateTracker>(clock);
  EventFeed feed{*tracker, 15};
  std::mutex logLock;
  std::vector<std::string> logged;
};

TEST_F(AutomationTest, SwitchingOnShowsTheBorderAndTellsStatus) {
  EXPECT_EQ(post(R"({"active":true,"label":"bot"})"),
            (Json{{"active", true}, {"esc", true}, {"label", "bot"}, {"ok", true}}));
  EXPECT_TRUE(wasLogged("automation: active (bot)"));
  EXPECT_EQ(desktop->virtualBorder().text(), "bot is using this computer \u00b7 press Esc to stop");
  EXPECT_EQ(borderWindows(), 1u);
  EXPECT_TRUE(desktop->virtualEscapeTap().installed());

  post(R"({"active":true,"label":"bot"})");
  EXPECT_TRUE(wasLogged("automation: active (bot) (unchanged)"));
  post(R"({"active":true,"label":"next"})");
  EXPECT_EQ(desktop->virtualBorder().text(), "next is using this computer \u00b7 press Esc to stop");

  // A second display gets its own border.
  auto displays = desktop->virtualDisplays().active();
  auto second = displays.front();
  second.id = 2;
  second.main = false;
  displays.push_back(second);
  desktop->virtualDisplays().setDisplays(displays);
  EXPECT_EQ(borderWindows(), 2u);

  EXPECT_EQ(post(R"({"active":false})"), (Json{{"active", false}, {"esc", false}, {"ok", true}}));
  EXPECT_TRUE(wasLogged("automation: inactive"));
  EXPECT_EQ(borderWindows(), 0u);
  EXPECT_FALSE(desktop->virtualEscapeTap().installed());
  post(R"({"active":false})");
  EXPECT_TRUE(wasLogged("automation: inactive (unchanged)"));
  desktop->virtualDisplays().setDisplays({displays.front()});
  EXPECT_EQ(borderWindows(), 0u);
}

TEST_F(AutomationTest, ALocalEscStopsTheModeAndTellsTheFeed) {
  post(R"({"active":true,"label":"bot"})");
  feedLines();
  auto& tap = desktop->virtualEscapeTap();
  // With a modifier held, Esc reaches the application and the mode stays.
  for (uint64_t flag : {platform::ModifierFlag::shift, platform::ModifierFlag::control,
                        platform::ModifierFlag::alternate, platform::ModifierFlag::command}) {
    EXPECT_TRUE(tap.pressLocal(53, flag));
  }
  // So does the service's own Esc, as POST /input posts it.
  desktop->input().postKey({53, true, 0, {}}, platform::InputTap::hid);
  desktop->input().postKey({53, false, 0, {}}, platform::InputTap::hid);
  settle();
  EXPECT_TRUE(Automation::shared().core().active);
  EXPECT_EQ(tap.delivered().size(), 5u);

  EXPECT_FALSE(tap.pressLocal(53));
  settle();
  EXPECT_EQ(tap.delivered().size(), 5u);
  EXPECT_FALSE(Automation::shared().core().active);
  EXPECT_TRUE(wasLogged("automation: Esc pressed, stopping"));
  EXPECT_EQ(borderWindows(), 0u);
  auto lines = feedLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "{\"type\":\"abort\",\"reason\":\"esc\"}\n");
  EXPECT_EQ(lines[0].size(), 32u);

  // The next Esc reaches the application again.
  EXPECT_TRUE(tap.pressLocal(53));
}

TEST_F(AutomationTest, WithoutAccessibilityThereIsNoEscHint) {
  desktop->virtualPermissions().setAccessibility(false);
  EXPECT_EQ(post(R"({"active":true})"), (Json{{"active", true}, {"esc", false}, {"ok", true}}));
  EXPECT_TRUE(wasLogged("automation: no Escape tap (the accessibility permission is not granted)"));
  EXPECT_EQ(desktop->virtualBorder().text(), "Automation is using this computer");
  EXPECT_TRUE(desktop->virtualEscapeTap().pressLocal(53));
}

TEST_F(AutomationTest, AnEscWithoutAFeedIsLogged) {
  post(R"({"active":true})");
  tracker->stop();
  desktop->virtualEscapeTap().pressLocal(53);
  settle();
  EXPECT_TRUE(wasLogged("automation: no /events to tell about the Esc"));
}

TEST_F(AutomationTest, RacingSwitchesAndEscEndWithTapAndBorderAsTheStateSays) {
  for (int round = 0; round < 20; ++round) {
    std::thread on([] { Automation::shared().set(true, "a"); });
    std::thread off([] { Automation::shared().set(false, ""); });
    desktop->virtualEscapeTap().pressLocal(53);
    on.join();
    off.join();
    settle();
    bool active = Automation::shared().core().active;
    EXPECT_EQ(desktop->virtualEscapeTap().installed(), active);
    EXPECT_EQ(desktop->virtualBorder().text().has_value(), active);
  }
}

TEST_F(AutomationTest, TheBorderNeverShowsInTheServicesOwnPictures) {
  post(R"({"active":true,"label":"bot"})");
  ASSERT_EQ(borderWindows(), 1u);
  HTTPRequest request;
  request.method = "GET";
  request.path = "/frame";
  auto reply = callRoute(request);
  ASSERT_EQ(reply->status(), 200);
  auto picture = decodeJPEG(reply->body());
  ASSERT_GT(picture.width, 0);
  for (auto [fx, fy] : {std::pair{0.0, 0.0}, {0.5, 0.5}, {0.999, 0.999}, {0.5, 0.0}}) {
    auto colour = picture.atFraction(fx, fy);
    bool orange = colour[0] > 200 && colour[1] > 100 && colour[1] < 180 && colour[2] < 90;
    EXPECT_FALSE(orange) << fx << "," << fy;
  }
}

}  // namespace
}  // namespace kelo
