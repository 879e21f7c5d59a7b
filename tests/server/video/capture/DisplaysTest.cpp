#include "../../host/DesktopFixture.h"
#include "server/host/http/HTTPError.h"
#include "server/video/capture/CaptureParams.h"
#include "server/video/capture/Displays.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

platform::DisplayInfo display(uint32_t id, double width, double height, double scale, bool main = false) {
  platform::DisplayInfo info;
  info.id = id;
  info.width = width;
  info.height = height;
  info.scale = scale;
  info.main = main;
  return info;
}

HTTPError failure(const std::function<void()>& run) {
  try {
    run();
  } catch (const HTTPError& error) {
    return error;
  }
  return HTTPError(0, "no error");
}

using DisplaysTest = DesktopTest;

TEST_F(DisplaysTest, ResolveFindsTheMainOrTheRequestedDisplay) {
  desktop->virtualDisplays().setDisplays({display(5, 800, 600, 1), display(6, 800, 600, 1)});
  EXPECT_EQ(Displays::resolve(std::nullopt), 5u);  // neither is main: the first
  desktop->virtualDisplays().setDisplays({display(5, 800, 600, 1), display(6, 800, 600, 1, true)});
  EXPECT_EQ(Displays::resolve(std::nullopt), 6u);
  EXPECT_EQ(Displays::resolve(5), 5u);
  for (int64_t n : {int64_t{7}, int64_t{-1}, int64_t{4294967296}, int64_t{4294967301}}) {
    HTTPError error = failure([&] { Displays::resolve(n); });
    EXPECT_EQ(error.status, 404);
    EXPECT_EQ(error.message, "unknown display " + std::to_string(n));
  }
}

TEST_F(DisplaysTest, ResolveWithoutDisplaysTellsWhetherThereIsASession) {
  desktop->virtualDisplays().setDisplays({});
  EXPECT_EQ(failure([] { Displays::resolve(std::nullopt); }).message, "this session has no display attached");
  desktop->virtualSession().setLoggedIn(false);
  HTTPError error = failure([] { Displays::resolve(1); });
  EXPECT_EQ(error.status, 503);
  EXPECT_EQ(error.message, "no graphical login session for this user");
}

TEST_F(DisplaysTest, BlankAndParenthesisedNamesAreNoName) {
  auto named = [](uint32_t id, std::string name) {
    auto info = display(id, 800, 600, 1, id == 1);
    info.name = std::move(name);
    return info;
  };
  desktop->virtualDisplays().setDisplays({named(1, "  Studio Display \n"), named(2, "(null)"), named(3, "   ")});
  auto displays = Displays::active();
  ASSERT_EQ(displays.size(), 3u);
  EXPECT_EQ(displays[0].name, "Studio Display");
  EXPECT_FALSE(displays[1].name);
  EXPECT_FALSE(displays[2].name);
}

TEST(DisplaysTargetSize, IsEvenAndFollowsTheBounds) {
  struct Case {
    platform::DisplayInfo display;
    int64_t maxWidth;
    std::pair<int, int> size;
  } cases[] = {
      {display(1, 1512, 982, 2), 160, {160, 104}},
      {display(1, 1512, 982, 2), 1280, {1280, 830}},
      {display(1, 1512, 982, 2), 5000, {3024, 1964}},
      {display(1, 1365, 768, 1), 3840, {1364, 766}},
      {display(1, 1920, 1080, 1), 1, {2, 2}},
      {display(1, 0, 0, 1), 1280, {2, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Displays::targetSize(c.display, c.maxWidth), c.size) << c.display.width << " " << c.maxWidth;
  }
}

TEST_F(DisplaysTest, CaptureParamsReadTheQueryWithDefaultsAndLimits) {
  auto params = [](std::map<std::string, std::string> query) {
    HTTPRequest request;
    request.method = "GET";
    request.path = "/frame";
    request.query = std::move(query);
    return CaptureParams::from(request);
  };
  auto plain = params({});
  EXPECT_EQ(plain.display, 1u);
  EXPECT_EQ(plain.maxWidth, 1280);
  EXPECT_EQ(plain.quality, 70);
  EXPECT_FALSE(plain.filter);
  EXPECT_EQ(params({{"maxWidth", "0"}, {"quality", "0"}}).maxWidth, 160);
  EXPECT_EQ(params({{"maxWidth", "0"}, {"quality", "0"}}).quality, 10);
  EXPECT_EQ(params({{"maxWidth", "99999"}, {"quality", "100"}}).maxWidth, 3840);
  EXPECT_EQ(params({{"maxWidth", "99999"}, {"quality", "100"}}).quality, 95);
  EXPECT_EQ(failure([&] { params({{"maxWidth", "abc"}}); }).message, "maxWidth must be an integer");
  EXPECT_EQ(failure([&] { params({{"display", "x"}, {"quality", "y"}}); }).message, "display must be an integer");
}

}  // namespace
}  // namespace kelo
