#include "platform/Platform.h"
#include "platform/virtual/VirtualDesktop.h"
#include "platform/virtual/VirtualScene.h"
#include "support/TimeScale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace kelo::platform {
namespace {

std::string sceneError(const std::string& text) {
  try {
    VirtualScene::parse(text);
  } catch (const PlatformError& error) {
    return error.what();
  }
  return "";
}

TEST(VirtualSceneWindows, ReadsAppsWindowsAndFlags) {
  auto scene = VirtualScene::parse(R"({
    "apps": [{"pid": 501, "bundleId": "com.example.mail", "name": "Mail"}, {"pid": 502}],
    "windows": [{"id": 7, "pid": 501, "x": 10, "y": 20, "width": 300, "height": 200, "layer": 3,
                 "alpha": 0.5, "color": "#3366cc"},
                {"id": 8, "pid": 502, "owner": "tool", "width": 5, "height": 5}],
    "focusedPid": 501, "nativeFilter": false})");
  ASSERT_EQ(scene.apps.size(), 2u);
  EXPECT_EQ(scene.apps[0].bundleId, "com.example.mail");
  EXPECT_FALSE(scene.apps[1].bundleId);
  ASSERT_EQ(scene.windows.size(), 2u);
  EXPECT_EQ(scene.windows[0].entry.bounds, (Rect{10, 20, 300, 200}));
  EXPECT_EQ(scene.windows[0].entry.layer, 3);
  EXPECT_EQ(scene.windows[0].entry.alpha, 0.5);
  EXPECT_EQ(scene.windows[0].rgb, 0x3366CCu);
  EXPECT_EQ(scene.windows[1].entry.ownerName, "tool");
  EXPECT_EQ(scene.focusedPid, 501);
  EXPECT_FALSE(scene.nativeFilter);

  EXPECT_EQ(sceneError(R"({"windows": [{"id": 1, "pid": 0}]})"),
            "virtual scene scene: \"pid\" of window 0 must be a positive integer");
  EXPECT_EQ(sceneError(R"({"windows": [{"id": 1, "pid": 2, "color": "blue"}]})"),
            "virtual scene scene: \"color\" of window 0 must be #rrggbb");
  EXPECT_EQ(sceneError(R"({"apps": [{"pid": 2, "title": "x"}]})"),
            "virtual scene scene: unknown member \"title\" of app 0");
}

uint32_t pixelAt(const BGRAPicture& picture, int x, int y) {
  const uint8_t* p = picture.row(y) + x * 4;
  return static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[0];
}

TEST(VirtualCapture, DrawsWindowsBackToFrontOnTheirDisplay) {
  VirtualDesktop desktop(VirtualScene::parse(R"({
    "displays": [{"id": 1, "width": 100, "height": 100, "main": true}, {"id": 2, "width": 100, "height": 50, "scale": 2}],
    "apps": [{"pid": 5}],
    "windows": [{"id": 2, "pid": 5, "x": 40, "y": 40, "width": 20, "height": 20, "color": "#00ff00"},
                {"id": 1, "pid": 5, "x": 0, "y": 0, "width": 50, "height": 50, "color": "#ff0000"},
                {"id": 3, "pid": 5, "x": 150, "y": 0, "width": 50, "height": 50, "color": "#0000ff"}]})"));
  auto& capture = desktop.capture();
  ContentFilter filter;
  filter.display = 1;
  auto first = capture.screenshot(filter, CaptureConfig{100, 100, 1, false});
  EXPECT_EQ(pixelAt(first, 10, 10), 0xFF0000u);
  EXPECT_EQ(pixelAt(first, 45, 45), 0x00FF00u);  // in front
  EXPECT_EQ(pixelAt(first, 90, 90), VirtualCapture::wallpaperRGB);
  // The second display begins at x = 100 and its picture is scaled to the asked size.
  filter.display = 2;
  auto second = capture.screenshot(filter, CaptureConfig{200, 100, 1, false});
  EXPECT_EQ(pixelAt(second, 110, 50), 0x0000FFu);
  EXPECT_EQ(pixelAt(second, 90, 50), VirtualCapture::wallpaperRGB);

  filter = ContentFilter{1, ContentFilter::Kind::includingWindows, {2}, {}};
  auto only = capture.screenshot(filter, CaptureConfig{100, 100, 1, false});
  EXPECT_EQ(pixelAt(only, 45, 45), 0x00FF00u);
  EXPECT_EQ(pixelAt(only, 10, 10), 0u);
  desktop.virtualCapture().setNativeFilters(false);
  EXPECT_THROW(capture.screenshot(filter, CaptureConfig{100, 100, 1, false}), FilterUnsupported);

  filter.display = 9;
  filter.kind = ContentFilter::Kind::excludingWindows;
  EXPECT_THROW(capture.screenshot(filter, CaptureConfig{100, 100, 1, false}), CaptureFailure);
}

TEST(VirtualCapture, OffScreenWindowsAreListedAndPicturedAlone) {
  VirtualDesktop desktop(VirtualScene::parse(R"({
    "displays": [{"id": 1, "width": 100, "height": 100, "main": true}],
    "apps": [{"pid": 5}],
    "windows": [{"id": 1, "pid": 5, "x": 0, "y": 0, "width": 50, "height": 50, "color": "#ff0000"},
                {"id": 2, "pid": 5, "x": 10, "y": 10, "width": 40, "height": 20, "color": "#00ff00",
                 "onScreen": false},
                {"id": 3, "pid": 5, "width": 100, "height": 100, "layer": "desktopIcon"}]})"));
  auto& windows = desktop.windows();
  ASSERT_EQ(windows.onScreen().size(), 2u);
  ASSERT_EQ(windows.all().size(), 3u);
  ASSERT_TRUE(windows.window(2));
  EXPECT_FALSE(windows.window(2)->onScreen);
  EXPECT_FALSE(windows.window(9));

  auto& capture = desktop.capture();
  EXPECT_EQ(capture.shareableContent().windows.size(), 2u);
  auto content = capture.shareableWindows();  // off screen too, the desktop's own left out
  ASSERT_EQ(content.windows.size(), 2u);
  EXPECT_EQ(content.windows[1].id, 2u);
  EXPECT_EQ(content.windows[1].frame, (Rect{10, 10, 40, 20}));

  // The display does not show it; alone, it fills its own picture under the corner mark.
  auto display = capture.screenshot(ContentFilter{1}, CaptureConfig{100, 100, 1, false});
  EXPECT_EQ(pixelAt(display, 20, 15), 0xFF0000u);
  auto alone = capture.screenshot(ContentFilter{0, ContentFilter::Kind::singleWindow, {2}, {}},
                                  CaptureConfig{80, 40, 1, false});
  EXPECT_EQ(alone.width, 80);
  EXPECT_EQ(pixelAt(alone, 60, 30), 0x00FF00u);
  EXPECT_EQ(pixelAt(alone, 1, 1), VirtualCapture::cornerMarkRGB);
  EXPECT_THROW(capture.screenshot(ContentFilter{0, ContentFilter::Kind::singleWindow, {9}, {}},
                                  CaptureConfig{80, 40, 1, false}),
               CaptureFailure);
}

TEST(VirtualCapture, StreamsSendCompleteOnChangesAndIdleOtherwise) {
  VirtualDesktop desktop;
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<int> statuses;
  auto stream = desktop.capture().start(
      ContentFilter{1, ContentFilter::Kind::excludingWindows, {}, {}}, CaptureConfig{64, 36, 60, false},
      [&](const CaptureSample& sample) {
        std::lock_guard lock(mutex);
        statuses.push_back(sample.status.value_or(-1));
        EXPECT_EQ(sample.picture.has_value(), sample.status == 0);
        arrived.notify_all();
      },
      {});
  auto waitFor = [&](auto done) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, std::chrono::seconds(10), [&] { return done(statuses); });
  };
  ASSERT_TRUE(waitFor([](auto& s) { return s.size() >= 3; }));
  EXPECT_EQ(statuses[0], 0);
  EXPECT_EQ(statuses[1], 1);
  desktop.virtualWindows().setWindows({VirtualWindow{WindowEntry{1, std::nullopt, 0, Rect{0, 0, 10, 10}, 1, 1}, 0xFF, std::nullopt}});
  ASSERT_TRUE(waitFor([](auto& s) { return std::count(s.begin(), s.end(), 0) == 2; }));
  stream.reset();
}

TEST(VirtualCapture, AMotionMovesItsBlockEveryPictureAndBouncesAtTheEdges) {
  VirtualDesktop desktop(VirtualScene::parse(R"({
    "displays": [{"id": 1, "width": 100, "height": 50, "main": true}],
    "motion": {"width": 20, "height": 10, "dx": 30, "dy": 5, "color": "#102030"}})"));
  auto& capture = desktop.virtualCapture();
  const ContentFilter filter{1, ContentFilter::Kind::excludingWindows, {}, {}};
  // Room to travel: 80 across, 40 down; the picture is twice the display's size.
  struct Case {
    uint64_t step;
    int left, top;  // in display points
  };
  for (const Case& c : {Case{0, 0, 0}, Case{1, 30, 5}, Case{2, 60, 10}, Case{3, 70, 15}, Case{6, 20, 30},
                        Case{9, 50, 35}}) {
    auto picture = capture.render(filter, 200, 100, nullptr, c.step);
    ASSERT_TRUE(picture);
    const uint32_t shade = 0x102000u | ((0x30u + c.step) & 0xFF);
    EXPECT_EQ(pixelAt(*picture, c.left * 2 + 1, c.top * 2 + 1), shade) << c.step;
    EXPECT_EQ(pixelAt(*picture, c.left * 2 + 39, c.top * 2 + 19), shade) << c.step;
    EXPECT_EQ(pixelAt(*picture, c.left * 2 + 41, c.top * 2 + 1), VirtualCapture::wallpaperRGB) << c.step;
  }
  // A still has the block where a stream starts it.
  auto still = capture.screenshot(filter, CaptureConfig{100, 50, 1, false});
  EXPECT_EQ(pixelAt(still, 1, 1), 0x102030u);
  EXPECT_EQ(pixelAt(still, 21, 1), VirtualCapture::wallpaperRGB);

  // A stream of the still desktop under it sends complete pictures only.
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<int> statuses;
  std::vector<uint32_t> corners;
  auto stream = capture.start(filter, CaptureConfig{100, 50, 60, false}, [&](const CaptureSample& sample) {
    std::lock_guard lock(mutex);
    statuses.push_back(sample.status.value_or(-1));
    if (sample.picture) corners.push_back(pixelAt(*sample.picture, 1, 1));
    arrived.notify_all();
  }, {});
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(10), [&] { return statuses.size() >= 3; }));
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 0), static_cast<long>(statuses.size()));
    // The first picture has the block in the corner, the next ones have moved it away.
    EXPECT_EQ(corners[0], 0x102030u);
    EXPECT_EQ(corners[1], VirtualCapture::wallpaperRGB);
  }
  stream.reset();
}

}  // namespace
}  // namespace kelo::platform
