#include "platform/Platform.h"
#include "platform/virtual/VirtualDesktop.h"
#include "server/video/stream/StreamRoute.h"
#include "server/video/encode/VideoEncoderBackends.h"
#include "support/FakeVideoEncoderBackend.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

class StreamSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Platform::setCurrent(desktop);
    VideoEncoderBackends::setCurrent(std::make_shared<testing::FakeVideoEncoderBackend>());
  }
  void TearDown() override {
    VideoEncoderBackends::setCurrent(nullptr);
    platform::Platform::setCurrent(nullptr);
  }
  void display(double width, double height, double scale) {
    platform::DisplayInfo info = platform::VirtualScene::defaultDisplay();
    info.width = width;
    info.height = height;
    info.scale = scale;
    desktop->virtualDisplays().setDisplays({info});
  }
  Router::CaptureSetup setup(std::map<std::string, std::string> query) {
    HTTPRequest request;
    request.method = "GET";
    request.path = "/stream";
    request.query = std::move(query);
    return Router::captureSetup(request);
  }

  std::shared_ptr<platform::VirtualDesktop> desktop = std::make_shared<platform::VirtualDesktop>();
};

TEST_F(StreamSetupTest, WidthAndFrameRate) {
  ASSERT_TRUE(Router::videoMaxWidthIsDefault()) << "run without KELO_VIDEO_MAX_WIDTH";
  display(2560, 1440, 2);  // 5120 pixels wide
  EXPECT_EQ(setup({{"maxWidth", "3840"}}).params.maxWidth, 2560);
  display(1920, 1080, 1);
  EXPECT_EQ(setup({{"maxWidth", "1920"}}).params.maxWidth, 1600);
  EXPECT_EQ(setup({}).params.maxWidth, 1280);

  struct Case {
    std::optional<std::string> fps;
    int expected;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, 2}, {"0", 1}, {"2", 2}, {"30", 30}, {"240", 60}}) {
    std::map<std::string, std::string> query;
    if (c.fps) query["fps"] = *c.fps;
    EXPECT_EQ(setup(query).fps, c.expected) << c.fps.value_or("(absent)");
  }
}

TEST_F(StreamSetupTest, MaxWidthFromTheEnvironment) {
  EXPECT_EQ(Router::videoMaxWidth(Environment{}), 1600);
  EXPECT_EQ(Router::videoMaxWidth(Environment{{"KELO_VIDEO_MAX_WIDTH", ""}}), 1600);
  EXPECT_EQ(Router::videoMaxWidth(Environment{{"KELO_VIDEO_MAX_WIDTH", "letters"}}), 1600);
  EXPECT_EQ(Router::videoMaxWidth(Environment{{"KELO_VIDEO_MAX_WIDTH", "100"}}), 320);
  EXPECT_EQ(Router::videoMaxWidth(Environment{{"KELO_VIDEO_MAX_WIDTH", "+2000"}}), 2000);
  EXPECT_EQ(Router::videoMaxWidth(Environment{{"KELO_VIDEO_MAX_WIDTH", "9999"}}), 3840);
}

TEST_F(StreamSetupTest, MaxKbpsLowersTheTuning) {
  auto tuning = Router::tuningFor(500);
  EXPECT_EQ(tuning.maxKbps, 500);
  EXPECT_EQ(tuning.minKbps, 300);
  EXPECT_EQ(tuning.startKbps, 500);
  EXPECT_EQ(tuning.requestMaxKbps, 500);
  auto low = Router::tuningFor(100);
  EXPECT_EQ(low.minKbps, 100);
  EXPECT_EQ(low.startKbps, 100);
}

}  // namespace
}  // namespace kelo
