#include "../../host/DesktopFixture.h"
#include "support/CapturingTransport.h"
#include "support/JPEGDecoding.h"
#include "base/Log.h"
#include "server/host/http/HTTPError.h"
#include "server/host/routes/Routes.h"
#include "server/host/state/ScreenHost.h"
#include "platform/virtual/VirtualScene.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <mutex>

namespace kelo {
namespace {

// Display 1 is 1512 × 982 points at 2 pixels per point. Mail (blue) lies under Notes
// (green), which covers Mail's lower right corner.
constexpr const char* scene = R"({
  "displays": [{"id": 1, "width": 1512, "height": 982, "scale": 2, "main": true},
               {"id": 2, "width": 800, "height": 600}],
  "apps": [{"pid": 501, "bundleId": "com.example.mail", "name": "Mail"},
           {"pid": 502, "bundleId": "com.example.notes", "name": "Notes"}],
  "windows": [{"id": 11, "pid": 502, "x": 600, "y": 400, "width": 600, "height": 400, "color": "#00ff00"},
              {"id": 10, "pid": 501, "x": 100, "y": 100, "width": 700, "height": 500, "color": "#0000ff"}]
})";

bool near(std::array<int, 3> colour, std::array<int, 3> expected) {
  for (int i = 0; i < 3; ++i) {
    if (std::abs(colour[i] - expected[i]) > 12) return false;
  }
  return true;
}

class FrameRouteTest : public DesktopTest {
 protected:
  void SetUp() override {
    desktop->apply(platform::VirtualScene::parse(scene));
    DesktopTest::SetUp();
    ScreenHost::setAppName("Kelo Desk");
    Log::setSink([this](std::string_view line) {
      std::lock_guard lock(logMutex);
      logged.emplace_back(line);
    });
  }
  void TearDown() override {
    Log::setSink({});
    DesktopTest::TearDown();
  }

  // Runs GET /frame; answers the transport, or the error the handler threw.
  std::shared_ptr<CapturingTransport> get(std::map<std::string, std::string> query) {
    HTTPRequest request;
    request.method = "GET";
    request.path = "/frame";
    request.query = std::move(query);
    auto transport = std::make_shared<CapturingTransport>();
    Connection connection(transport);
    Router::frame(request, connection);
    return transport;
  }

  HTTPError failure(std::map<std::string, std::string> query) {
    try {
      get(std::move(query));
    } catch (const HTTPError& error) {
      return error;
    }
    return HTTPError(0, "no error");
  }

  std::mutex logMutex;
  std::vector<std::string> logged;
};

TEST_F(FrameRouteTest, APlainFrameHasTheRequestedWidthAndTheHeaders) {
  auto reply = get({{"maxWidth", "640"}});
  EXPECT_EQ(reply->status(), 200);
  EXPECT_EQ(reply->header("Content-Type"), "image/jpeg");
  EXPECT_EQ(reply->header("Content-Length"), std::to_string(reply->body().size()));
  EXPECT_EQ(reply->header("X-Frame-Width"), "640");
  EXPECT_EQ(reply->header("X-Frame-Height"), "416");
  EXPECT_EQ(reply->header("X-Display"), "1");
  EXPECT_EQ(reply->header("Cache-Control"), "no-store");
  EXPECT_EQ(reply->header("X-Crop"), "");
  EXPECT_EQ(reply->header("X-Frame-Filter"), "");
  const std::string written = reply->written();
  EXPECT_LT(written.find("Content-Type"), written.find("X-Frame-Width"));
  EXPECT_LT(written.find("X-Display"), written.find("Cache-Control"));

  DecodedJPEG picture = decodeJPEG(reply->body());
  EXPECT_EQ(picture.width, 640);
  EXPECT_EQ(picture.height, 416);
  EXPECT_TRUE(near(picture.atFraction(0.02, 0.02), {0x1E, 0x3A, 0x5F}));  // wallpaper
  EXPECT_TRUE(near(picture.atFraction(0.1, 0.2), {0, 0, 255}));           // Mail
  EXPECT_TRUE(near(picture.atFraction(0.6, 0.6), {0, 255, 0}));           // Notes, in front

  EXPECT_EQ(get({})->header("X-Frame-Width"), "1280");
  EXPECT_EQ(get({{"display", "2"}})->header("X-Frame-Width"), "800");
}

TEST_F(FrameRouteTest, BadRequestsFailBeforeThePermissionIsAsked) {
  desktop->virtualPermissions().setScreenRecording(false);
  struct Case {
    std::map<std::string, std::string> query;
    int status;
    std::string message;
  } cases[] = {
      {{{"display", "7"}}, 404, "unknown display 7"},
      {{{"quality", "abc"}}, 400, "quality must be an integer"},
      {{{"display", "x"}, {"crop", "1,2"}}, 400, "display must be an integer"},
      {{{"crop", "0,0,0,1"}}, 400, "crop is empty inside the picture"},
      {{}, 403, "Screen Recording permission is not granted to Kelo Desk"},
  };
  for (const auto& c : cases) {
    HTTPError error = failure(c.query);
    EXPECT_EQ(error.status, c.status) << c.message;
    EXPECT_EQ(error.message, c.message);
  }
}

TEST_F(FrameRouteTest, ACropIsCutFromTheFullPictureAndScaled) {
  auto reply = get({{"crop", "0.5,0,0.5,1"}, {"maxWidth", "640"}});
  EXPECT_EQ(reply->header("X-Crop"), "0.5000,0.0000,0.5000,1.0000");
  EXPECT_EQ(reply->header("X-Frame-Width"), "640");
  EXPECT_EQ(reply->header("X-Frame-Height"), "830");  // 1512 × 1964 px scaled to 640
  EXPECT_EQ(reply->header("X-Frame-Filter"), "");
  // A crop that does not end on a pixel edge reports the pixels actually cut.
  EXPECT_EQ(get({{"crop", "0.00001,0,0.5,0.5"}})->header("X-Crop"), "0.0000,0.0000,0.5003,0.5000");
  // "hide" alone is no filter.
  EXPECT_EQ(get({{"hide", "com.example.mail"}})->header("X-Frame-Filter"), "");
}

TEST_F(FrameRouteTest, VisibleIsFilteredNativelyWhenTheDesktopCan) {
  auto reply = get({{"visible", "com.example.mail"}, {"maxWidth", "640"}});
  EXPECT_EQ(reply->header("X-Frame-Filter"), "native");
  DecodedJPEG picture = decodeJPEG(reply->body());
  EXPECT_TRUE(near(picture.atFraction(0.1, 0.2), {0, 0, 255}));
  EXPECT_TRUE(near(picture.atFraction(0.7, 0.7), {0, 0, 0}));  // Notes is not captured at all
  EXPECT_TRUE(logged.empty());
}

TEST_F(FrameRouteTest, WithoutNativeFiltersOtherWindowsAreMasked) {
  desktop->virtualCapture().setNativeFilters(false);
  auto reply = get({{"visible", "com.example.mail"}, {"maxWidth", "640"}});
  EXPECT_EQ(reply->header("X-Frame-Filter"), "mask");
  DecodedJPEG picture = decodeJPEG(reply->body());
  EXPECT_TRUE(near(picture.atFraction(0.1, 0.2), {0, 0, 255}));
  EXPECT_TRUE(near(picture.atFraction(0.7, 0.75), {58, 58, 58}));  // Notes covered
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("frame: native visible filter unavailable (", 0), 0u) << logged[0];
  EXPECT_NE(logged[0].find("); covering instead"), std::string::npos);
}

TEST_F(FrameRouteTest, CaptureFailuresReachTheClientMapped) {
  desktop->virtualCapture().setFailure(platform::CaptureFailure("the capture service is gone"));
  HTTPError error = failure({});
  EXPECT_EQ(error.status, 500);
  EXPECT_EQ(error.message, "capture failed: the capture service is gone");
}

TEST_F(FrameRouteTest, AClientThatLeftGetsNoBodyAndNoReuse) {
  HTTPRequest request;
  request.method = "GET";
  request.path = "/frame";
  auto transport = std::make_shared<CapturingTransport>();
  transport->hangUp();
  Connection connection(transport);
  connection.persistent = true;
  Router::frame(request, connection);
  EXPECT_FALSE(connection.reusable);
}

}  // namespace
}  // namespace kelo
