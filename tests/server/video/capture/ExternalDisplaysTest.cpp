#include "platform/Platform.h"
#include "platform/virtual/VirtualDesktop.h"
#include "server/host/http/HTTPError.h"
#include "server/host/routes/StatusReply.h"
#include "server/video/capture/ExternalDisplays.h"

#include <gtest/gtest.h>

#include <thread>

namespace kelo {
namespace {

class ExternalDisplaysTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::Platform::setCurrent(desktop); }
  void TearDown() override {
    for (auto& display : ExternalDisplays::shared().all()) ExternalDisplays::shared().remove(display->id());
    platform::Platform::setCurrent(nullptr);
  }
  std::shared_ptr<ExternalDisplay> add(uint32_t id, double scale = 1) {
    auto display = std::make_shared<ExternalDisplay>(id, std::nullopt, "feed", scale);
    EXPECT_TRUE(ExternalDisplays::shared().add(display));
    return display;
  }
  static int statusOf(const std::function<void()>& call) {
    try {
      call();
    } catch (const HTTPError& error) {
      return error.status;
    }
    return 200;
  }

  std::shared_ptr<platform::VirtualDesktop> desktop = std::make_shared<platform::VirtualDesktop>();
};

TEST_F(ExternalDisplaysTest, RegistryRulesAndLookUps) {
  add(50);
  EXPECT_FALSE(ExternalDisplays::shared().add(std::make_shared<ExternalDisplay>(50, std::nullopt, "feed", 1)));
  // Display 1 is the virtual desktop's own.
  EXPECT_FALSE(ExternalDisplays::shared().add(std::make_shared<ExternalDisplay>(1, std::nullopt, "feed", 1)));
  EXPECT_TRUE(ExternalDisplays::shared().find(50));
  EXPECT_FALSE(ExternalDisplays::shared().find(std::nullopt));
  EXPECT_FALSE(ExternalDisplays::shared().find(-50));
  EXPECT_FALSE(ExternalDisplays::shared().find(4294967296LL + 50));
}

TEST_F(ExternalDisplaysTest, JsonNeedsAPictureAndScalesBadScalesToOne) {
  auto display = add(60, 0);
  auto other = add(40, -2);
  EXPECT_EQ(ExternalDisplays::shared().json(), Json::array());
  display->publish(platform::BGRAPicture::make(300, 200));
  other->publish(platform::BGRAPicture::make(100, 50));
  auto list = ExternalDisplays::shared().json();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], 40);
  EXPECT_EQ(list[1], (Json{{"id", 60}, {"width", 300.0}, {"height", 200.0}, {"scale", 1.0}, {"main", false},
                           {"asleep", false}, {"kind", "feed"}}));
  auto status = StatusReply::current();
  EXPECT_EQ(status["displays"].size(), 3u);
  EXPECT_EQ(status["displays"][2]["id"], 60);
}

TEST_F(ExternalDisplaysTest, TargetSizes) {
  EXPECT_EQ(ExternalDisplay::targetSize(1920, 1080, 1280), std::pair(1280, 720));
  EXPECT_EQ(ExternalDisplay::targetSize(1001, 500, 4000), std::pair(1000, 500));
  EXPECT_EQ(ExternalDisplay::targetSize(3, 3, 3), std::pair(2, 2));
}

TEST_F(ExternalDisplaysTest, StillsAndTheirRefusals) {
  auto display = add(70);
  HTTPRequest request;
  EXPECT_EQ(statusOf([&] { display->frame(request); }), 503);
  display->publish(platform::BGRAPicture::make(1920, 1081));
  request.query["maxWidth"] = "960";
  auto still = display->frame(request);
  EXPECT_EQ(still.width, 960);
  EXPECT_EQ(still.height, 541);
  EXPECT_EQ(still.display, 70u);
  request.query["maxWidth"] = "50";
  EXPECT_EQ(display->frame(request).width, 160);
  request.query["crop"] = "";
  try {
    display->frame(request);
    ADD_FAILURE();
  } catch (const HTTPError& error) {
    EXPECT_EQ(error.status, 400);
    EXPECT_EQ(error.message, "display 70 is an external display: no visible= or crop=");
  }
}

TEST_F(ExternalDisplaysTest, SourceWakesOnPicturesAndEndsWhenRemoved) {
  auto display = add(80);
  EXPECT_EQ(statusOf([&] { display->source(640); }), 503);
  display->changed();  // nothing published yet: nothing moves
  display->publish(platform::BGRAPicture::make(64, 32));
  auto source = display->source(640);
  auto token = source->changeToken();
  display->changed();
  EXPECT_NE(source->changeToken(), token);
  EXPECT_EQ(source->newestID()->frame, 2u);
  auto frame = source->latest([](int w, int h) {
    VideoPixelBuffer buffer;
    buffer.width = w;
    buffer.height = h;
    buffer.bytesPerRow = static_cast<size_t>(w) * 4;
    buffer.pixels = std::make_shared<std::vector<uint8_t>>(buffer.bytesPerRow * h);
    return buffer;
  });
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->buffer.width, 64);
  EXPECT_TRUE(frame->publishedAt);

  token = source->changeToken();
  std::thread remover([] { ExternalDisplays::shared().remove(80); });
  EXPECT_FALSE(source->waitForFrame(token, Clock::real().now() + 30));
  remover.join();
}

}  // namespace
}  // namespace kelo
