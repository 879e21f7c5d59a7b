#include "app/Language.h"
#include "app/windows/PairingWindow.h"
#include "app/status/StatusMonitor.h"

#include "app/ManualMainLoop.h"
#include "support/ScriptedUnixService.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

struct FakeView final : PairingView {
  int opens = 0, closes = 0;
  std::vector<PairingScreen> screens;
  std::vector<std::string> copied;
  void open() override { ++opens; }
  void close() override { ++closes; }
  void render(const PairingScreen& screen) override { screens.push_back(screen); }
  void copySecret(const std::string& text) override { copied.push_back(text); }
};

const int64_t now = 1'700'000'000'000;

class PairingWindowTest : public testing::Test {
 protected:
  TempFolder temp;
  ManualMainLoop loop;
  ScriptedUnixService service{temp / "s.sock"};
  FakeView view;
  std::optional<RemoteStatus> known;
  PairingWindow window{loop, service.path(), [] { return now; }, [this] { return known; }};
  int closed = 0;

  PairingWindowTest() {
    Language::setPreferred({});
    window.attach(&view);
    window.onClose = [this] { ++closed; };
  }
  static RemoteStatus status(const std::string& json) { return RemoteStatus::from(Json::parse(json)); }
  std::vector<std::string> posts() {
    std::vector<std::string> out;
    for (const auto& request : service.requests()) {
      if (request.method == "POST") out.push_back(request.path + " " + request.body);
    }
    return out;
  }
};

TEST_F(PairingWindowTest, ScreensByState) {
  const std::string code = R"("pairing":{"code":"1","url":"kelodesk://pair/x","expiresAt":1700000065900})";
  struct Case {
    std::string json;
    std::string title;
    std::string detail;
    PairingScreen::Picture picture;
    std::string button;
  };
  const Case cases[] = {
      {"{\"listening\":true," + code + "}", "Scan with your iPhone",
       "Open the Kelo Desk app on your iPhone (or the Camera) and scan this code. It works once, for 1:05 more.",
       PairingScreen::Picture::qrCode, "Cancel"},
      {"{" + code + "}", "Scan with your iPhone",
       "Open the Kelo Desk app on your iPhone (or the Camera) and scan this code. It works once, for 1:05 more. · "
       "starting the listener…",
       PairingScreen::Picture::qrCode, "Cancel"},
      {R"({"listening":true,"pairing":{"code":"1","url":"u","expiresAt":1699999990000}})", "Scan with your iPhone",
       "Open the Kelo Desk app on your iPhone (or the Camera) and scan this code. It works once, for 0:00 more.",
       PairingScreen::Picture::qrCode, "Cancel"},
      {R"({"error":"no identity"})", "Remote access is unavailable", "no identity", PairingScreen::Picture::none,
       "Close"},
      {"{}", "The code has expired", "Show a new one to pair.", PairingScreen::Picture::none, "New Code"},
  };
  window.show();
  EXPECT_EQ(view.screens.back().title, "Waiting for the service…");
  EXPECT_EQ(view.screens.back().button, "Cancel");
  for (const Case& c : cases) {
    PairingScreen screen = window.screenFor(status(c.json));
    EXPECT_EQ(screen.title, c.title) << c.json;
    EXPECT_EQ(screen.detail, c.detail) << c.json;
    EXPECT_EQ(screen.picture, c.picture) << c.json;
    EXPECT_EQ(screen.button, c.button) << c.json;
  }
}

TEST_F(PairingWindowTest, StartsPollsAndStopsWithTheBaselineOfItsStart) {
  service.json("POST /remote/pairing", 200,
               R"({"listening":true,"devices":[{"id":"old","name":"Old"}],
                   "pairing":{"code":"1","url":"kelodesk://p","webUrl":"https://w/p#1","expiresAt":1700000300000}})");
  service.json("GET /remote", 200,
               R"({"listening":true,"devices":[{"id":"old","name":"Old"}],
                   "pairing":{"code":"1","url":"kelodesk://p","webUrl":"https://w/p#1","expiresAt":1700000300000}})");
  window.show();
  window.show();  // brought forward, no second start
  EXPECT_EQ(view.opens, 2);
  ASSERT_TRUE(loop.awaitPost());
  EXPECT_EQ(view.screens.back().link, "kelodesk://p");
  EXPECT_TRUE(view.screens.back().wayShown);
  // The browser way shows at once, with its copy button.
  window.wayChanged(1);
  EXPECT_EQ(view.screens.back().link, "https://w/p#1");
  EXPECT_EQ(view.screens.back().title, "Pair a browser");
  EXPECT_TRUE(view.screens.back().copyShown);
  window.copyLink();
  EXPECT_EQ(view.copied, std::vector<std::string>{"https://w/p#1"});
  EXPECT_EQ(view.screens.back().copyTitle, "Copied");
  loop.advance(1.5);
  EXPECT_EQ(view.screens.back().copyTitle, "Copy Link");
  // Each second's poll: the device there before is no new pairing...
  while (service.requests().size() < 2) ASSERT_TRUE(loop.awaitPost());
  EXPECT_NE(view.screens.back().title, "Paired");
  // ...a new one is, and the window stays on it.
  service.json("GET /remote", 200, R"({"devices":[{"id":"old"},{"id":"new","name":"Ann's iPhone"}]})");
  size_t asked = service.requests().size();
  while (view.screens.back().title != "Paired") {
    loop.advance(1);
    RemoteCalls::flush();
    loop.drain();
  }
  EXPECT_EQ(view.screens.back().detail,
            "Ann's iPhone can now see and control this computer. Remove it any time from the menu.");
  EXPECT_GT(service.requests().size(), asked);
  service.json("GET /remote", 200, R"({"error":"E"})");
  size_t screens = view.screens.size();
  loop.advance(1);
  RemoteCalls::flush();
  loop.drain();
  EXPECT_EQ(view.screens.size(), screens);
  window.buttonPressed();  // "Done" closes
  EXPECT_EQ(view.closes, 1);
  while (closed == 0) ASSERT_TRUE(loop.awaitPost());
  EXPECT_EQ(posts(), (std::vector<std::string>{"/remote/pairing {}", "/remote/pairing/stop {}"}));
}

TEST_F(PairingWindowTest, WithoutAStartAnswerTheMonitorsListIsTheBaseline) {
  // POST /remote/pairing is not scripted: 404, no status.
  known = status(R"({"devices":[{"id":"old"}]})");
  service.json("GET /remote", 200, R"({"devices":[{"id":"old"}],"pairing":{"code":"1","url":"u","expiresAt":1}})");
  window.show();
  while (view.screens.size() < 2) ASSERT_TRUE(loop.awaitPost());
  EXPECT_EQ(view.screens.back().title, "Waiting for the service…");
  loop.advance(1);
  while (view.screens.back().title != "Scan with your iPhone") ASSERT_TRUE(loop.awaitPost());
}

TEST_F(PairingWindowTest, NewCodeOnlyWhenExpired) {
  service.json("POST /remote/pairing", 200, "{}");
  window.show();
  ASSERT_TRUE(loop.awaitPost());
  ASSERT_EQ(view.screens.back().button, "New Code");
  window.buttonPressed();
  ASSERT_TRUE(loop.awaitPost());
  EXPECT_EQ(view.closes, 0);
  EXPECT_EQ(posts().size(), 2u);
  service.json("POST /remote/pairing", 200, R"({"error":"E"})");
  window.buttonPressed();
  ASSERT_TRUE(loop.awaitPost());
  EXPECT_EQ(view.screens.back().button, "Close");
  window.buttonPressed();
  EXPECT_EQ(view.closes, 1);
  EXPECT_FALSE(window.isOpen());
}

}  // namespace
}  // namespace kelo
