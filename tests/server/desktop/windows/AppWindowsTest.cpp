#include "../SceneFixture.h"
#include "server/desktop/windows/AppWindows.h"
#include "support/JPEGDecoding.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace kelo {
namespace {

using platform::Rect;

// The editor's scene: window 42 (720x450 at the origin of a 1440x900 display of scale 2), a
// floating window, an off-screen one of a second editor process on the external display, a
// minimized one, one too narrow and one transparent.
class AppWindowsTest : public SceneTest {
 protected:
  void SetUp() override {
    SceneTest::SetUp();
    desktop->apply(platform::VirtualScene::load(fixture("app-windows-scene.json")));
  }
  std::shared_ptr<CapturingTransport> shot(const std::map<std::string, std::string>& query) {
    HTTPRequest request;
    request.method = "GET";
    request.path = "/app/screenshot";
    request.query = query;
    auto reply = callRoute(request);
    status = reply->status();
    return reply;
  }
  void addOwnWindow() {
    auto windows = desktop->virtualWindows().windows();
    platform::VirtualWindow own;
    own.entry.pid = static_cast<int32_t>(::getpid());
    own.entry.id = 90;
    own.entry.bounds = Rect{100, 100, 300, 200};
    windows.insert(windows.begin(), own);
    desktop->virtualWindows().setWindows(windows);
  }
};

TEST_F(AppWindowsTest, ListsAnApplicationsWindowsInTheOrderToOfferThem) {
  auto answer = get("/app/windows", {{"bundleId", " \tCOM.EXAMPLE.EDITOR "}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(answer, Json::parse(R"({
    "app": {"pid": 200, "bundleId": "com.example.editor", "name": "Éditeur", "englishName": "Editor"},
    "windows": [
      {"id": 42, "display": 1, "x": 0.0, "y": 0.0, "w": 0.5, "h": 0.5, "onScreen": true, "minimized": false},
      {"id": 43, "display": 1, "x": 0.5556, "y": 0.1111, "w": 0.2083, "h": 0.2222, "onScreen": true, "minimized": false},
      {"id": 44, "display": 2, "x": 0.0781, "y": 0.125, "w": 0.3125, "h": 0.375, "onScreen": false, "minimized": false},
      {"id": 45, "display": 1, "x": 0.1389, "y": 0.2222, "w": 0.3472, "h": 0.3333, "onScreen": false, "minimized": true}
    ]})"));
}

TEST_F(AppWindowsTest, WithoutAccessibilityNoWindowCountsAsMinimized) {
  desktop->virtualPermissions().setAccessibility(false);
  auto windows = get("/app/windows", {{"bundleId", "com.example.editor"}})["windows"];
  ASSERT_EQ(windows.size(), 4u);
  EXPECT_EQ(windows[2]["id"], 45);
  EXPECT_EQ(windows[2]["minimized"], false);
  EXPECT_EQ(windows[3]["id"], 44);
}

TEST_F(AppWindowsTest, WindowListQueryErrorsAndAbsentApplications) {
  for (const char* blank : {"", "  ", "\t "}) {
    EXPECT_EQ(get("/app/windows", {{"bundleId", blank}})["error"], "bundleId is required") << '"' << blank << '"';
    EXPECT_EQ(status, 400);
  }
  EXPECT_EQ(get("/app/windows")["error"], "bundleId is required");
  EXPECT_EQ(get("/app/windows", {{"bundleId", "com.example.gone"}}), Json::parse(R"({"app":null,"windows":[]})"));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(get("/app/windows", {{"bundleId", "com.example.idle"}})["windows"], Json::array());
}

TEST_F(AppWindowsTest, ScreenshotAnswersTheWindowAloneWithItsPlacement) {
  auto reply = shot({{"window", "42"}, {"maxWidth", "1281"}});
  ASSERT_EQ(status, 200) << reply->body();
  const std::string written = reply->written();
  const std::string head = written.substr(0, written.find("\r\n\r\n"));
  const char* order[] = {"Content-Type: image/jpeg", "Content-Length: ", "X-Frame-Width: 1280",
                         "X-Frame-Height: 800",      "X-Window: 42",     "Cache-Control: no-store",
                         "X-Display: 1",             "X-Window-Bounds: 0.0000,0.0000,0.5000,0.5000"};
  size_t at = 0;
  for (const char* line : order) {
    auto found = head.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " in order in\n" << head;
    at = found;
  }
  EXPECT_EQ(reply->header("Content-Length"), std::to_string(reply->body().size()));
  auto picture = decodeJPEG(reply->body());
  ASSERT_EQ(picture.width, 1280);
  ASSERT_EQ(picture.height, 800);
  auto pixel = [&](int x, int y) {
    const uint8_t* p = &picture.rgb[(static_cast<size_t>(y) * picture.width + x) * 3];
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  auto near = [](std::array<int, 3> a, std::array<int, 3> b) {
    for (int i = 0; i < 3; ++i) {
      if (std::abs(a[i] - b[i]) > 12) return false;
    }
    return true;
  };
  EXPECT_TRUE(near(pixel(4, 4), {255, 255, 255})) << "corner mark";
  // The floating window 43 lies over part of 42's picture area on the display, not in it.
  EXPECT_TRUE(near(pixel(640, 400), {0x33, 0x66, 0xcc}));
  EXPECT_TRUE(near(pixel(1200, 300), {0x33, 0x66, 0xcc}));
}

TEST_F(AppWindowsTest, ScreenshotSizesAndQualities) {
  struct Case {
    std::map<std::string, std::string> query;
    int width, height;
  };
  const Case cases[] = {
      {{{"window", "42"}}, 1280, 800},
      {{{"window", "42"}, {"maxWidth", "100"}}, 160, 100},
      {{{"window", "42"}, {"maxWidth", "10000"}}, 1440, 900},
      {{{"window", "42"}, {"quality", "5"}}, 1280, 800},
      {{{"window", "42"}, {"quality", "100"}}, 1280, 800},
      {{{"window", "44"}}, 400, 300},  // off screen, on the external display of scale 1
  };
  for (const auto& c : cases) {
    auto reply = shot(c.query);
    ASSERT_EQ(status, 200) << reply->body();
    EXPECT_EQ(reply->header("X-Frame-Width"), std::to_string(c.width));
    EXPECT_EQ(reply->header("X-Frame-Height"), std::to_string(c.height));
  }
  EXPECT_EQ(shot({{"window", "44"}})->header("X-Window-Bounds"), "0.0781,0.1250,0.3125,0.3750");
}

TEST_F(AppWindowsTest, ScreenshotRefusals) {
  addOwnWindow();
  struct Case {
    std::map<std::string, std::string> query;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {{}, 400, "window is required"},
      {{{"window", "abc"}}, 400, "window must be an integer"},
      {{{"window", "42"}, {"maxWidth", "wide"}}, 400, "maxWidth must be an integer"},
      {{{"window", "42"}, {"quality", "1.5"}}, 400, "quality must be an integer"},
      {{{"window", "0"}}, 404, "no window 0"},
      {{{"window", "-3"}}, 404, "no window -3"},
      {{{"window", "4294967296"}}, 404, "no window 4294967296"},
      {{{"window", "4294967295"}}, 404, "no window 4294967295"},
      {{{"window", "90"}}, 403, "window 90 belongs to a hidden app"},
      {{{"window", "42"}, {"hide", "com.example.editor"}}, 403, "window 42 belongs to a hidden app"},
      {{{"window", "45"}}, 409, "window 45 is minimized"},
  };
  for (const auto& c : cases) {
    auto reply = shot(c.query);
    EXPECT_EQ(status, c.status) << c.error;
    EXPECT_EQ(reply->json()["error"], c.error);
  }
}

TEST_F(AppWindowsTest, ScreenshotCaptureFailures) {
  desktop->virtualCapture().setUnlistedWindows({42});
  EXPECT_EQ(shot({{"window", "42"}})->json()["error"], "the screen capture has no picture of window 42");
  EXPECT_EQ(status, 409);
  desktop->virtualCapture().setUnlistedWindows({});

  desktop->virtualCapture().setFailure(platform::CaptureFailure("the service stopped"));
  EXPECT_EQ(shot({{"window", "42"}})->json()["error"], "no picture of window 42: capture failed: the service stopped");
  EXPECT_EQ(status, 409);
  desktop->virtualCapture().setFailure(platform::CaptureFailure("declined", true));
  EXPECT_EQ(shot({{"window", "42"}})->json()["error"], "Screen Recording permission is not granted to Kelo Desk");
  EXPECT_EQ(status, 403);
  desktop->virtualCapture().setFailure(std::nullopt);

  desktop->virtualPermissions().setScreenRecording(false);
  EXPECT_EQ(shot({{"window", "42"}})->json()["error"], "Screen Recording permission is not granted to Kelo Desk");
  EXPECT_EQ(status, 403);
}

// The capture's own limit is five real seconds: the stalled capture is released afterwards so
// its thread ends with the test.
TEST_F(AppWindowsTest, ACaptureThatNeverAnswersGivesUpAfterFiveSeconds) {
  desktop->virtualCapture().setStalled(true);
  auto reply = shot({{"window", "42"}});
  desktop->virtualCapture().setStalled(false);
  EXPECT_EQ(status, 409);
  EXPECT_EQ(reply->json()["error"], "no picture of window 42 within 5 s");
}

// The notification-centre scene of the window catalog: a full-screen overlay window drawing
// one banner, and one drawing nothing.
TEST_F(SceneTest, OverlayWindowsAreCutToWhatTheyDraw) {
  auto windows = get("/app/windows", {{"bundleId", "com.apple.notificationcenterui"}})["windows"];
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0]["x"], 0.75);
  EXPECT_EQ(windows[0]["w"], 0.2361);

  HTTPRequest request;
  request.method = "GET";
  request.path = "/app/screenshot";
  request.query = {{"window", "12"}};
  auto reply = callRoute(request);
  ASSERT_EQ(reply->status(), 200) << reply->body();
  EXPECT_EQ(reply->header("X-Frame-Width"), "340");
  EXPECT_EQ(reply->header("X-Frame-Height"), "80");
  EXPECT_EQ(reply->header("X-Window-Bounds"), "0.7500,0.0444,0.2361,0.0889");

  request.query = {{"window", "13"}};
  reply = callRoute(request);
  EXPECT_EQ(reply->status(), 409);
  EXPECT_EQ(reply->json()["error"],
            "window 13 shows nothing right now (a system overlay with nothing drawn in it)");
}

TEST(AppWindowsMath, PictureSizes) {
  struct Case {
    double width, height, scale;
    int64_t maxWidth;
    std::pair<int, int> size;
  };
  const Case cases[] = {
      {1000, 500, 2, 1280, {1280, 640}}, {1000, 500, 1, 1280, {1000, 500}}, {1, 1, 2, 1280, {2, 2}},
      {1440, 900, 1, 1281, {1280, 800}}, {0, 0, 1, 1280, {2, 2}},          {333, 101, 1, 3840, {332, 100}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AppWindows::windowPictureSize(c.width, c.height, c.scale, c.maxWidth), c.size)
        << c.width << "x" << c.height << " @" << c.scale;
  }
}

TEST(AppWindowsMath, CutWidensToWholePixelsAndDropsSlivers) {
  auto picture = platform::BGRAPicture::make(200, 100);
  auto cut = AppWindows::cut(picture, Rect{10.2, 5.25, 20, 10}, Rect{0, 0, 100, 50});
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->width, 41);  // 20.4 ... 60.4 by 10.5 ... 30.5 px, widened to 20 ... 61 by 10 ... 31
  EXPECT_EQ(cut->height, 21);
  EXPECT_FALSE(AppWindows::cut(picture, Rect{200, 0, 10, 10}, Rect{0, 0, 100, 50}));
  EXPECT_FALSE(AppWindows::cut(picture, Rect{0, 0, 0.4, 10}, Rect{0, 0, 100, 50}));
  EXPECT_FALSE(AppWindows::cut(picture, Rect{0, 0, 10, 10}, Rect{0, 0, 0, 50}));
}

TEST(AppWindowsMath, APlacementOnNoDisplayFallsToTheFirst) {
  const std::vector<AppWindows::Display> displays{{5, Rect{0, 0, 1000, 500}}, {6, Rect{1000, 0, 1000, 500}}};
  auto placed = AppWindows::placement(Rect{-3000, -3000, 100, 50}, displays);
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->first, 5u);
  EXPECT_EQ(placed->second, (Rect{-3, -6, 0.1, 0.1}));
  EXPECT_FALSE(AppWindows::placement(Rect{0, 0, 10, 10}, {}));
  EXPECT_EQ(AppWindows::boundsHeader(Rect{0.12345, 0, 1, 0.5}), "0.1235,0.0000,1.0000,0.5000");
}

}  // namespace
}  // namespace kelo
