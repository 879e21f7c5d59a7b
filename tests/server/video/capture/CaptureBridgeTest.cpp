#include "../../host/DesktopFixture.h"
#include "server/host/state/ScreenHost.h"
#include "server/video/capture/Blocking.h"
#include "support/TimeScale.h"
#include "server/video/capture/CaptureError.h"
#include "server/video/stills/JPEGEncoding.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <condition_variable>
#include <mutex>

namespace kelo {
namespace {

using CaptureBridge = DesktopTest;

TEST_F(CaptureBridge, BlockingReturnsTheValueAndRethrowsTheOperationsError) {
  EXPECT_EQ(blocking(std::nullopt, [] { return 42; }), 42);
  try {
    blocking(std::nullopt, []() -> int { throw HTTPError(404, "unknown display 9"); });
    FAIL() << "no error";
  } catch (const HTTPError& error) {
    EXPECT_EQ(error.status, 404);
    EXPECT_EQ(captureError(std::make_exception_ptr(error)).message, "unknown display 9");
  }
}

TEST_F(CaptureBridge, BlockingReleasesWhatTheOperationHeldBeforeItReturns) {
  // A plain flag, not an atomic: in a ThreadSanitizer build an unordered release shows too.
  struct Held {
    explicit Held(bool* flag) : released(flag) {}
    ~Held() { *released = true; }
    bool* released;
  };
  for (bool fails : {false, true}) {
    bool released = false;
    auto held = std::make_shared<Held>(&released);
    try {
      blocking(std::nullopt, [held = std::move(held), fails] {
        if (fails) throw HTTPError(404, "unknown display 9");
        return 1;
      });
    } catch (const HTTPError&) {
    }
    EXPECT_TRUE(released) << fails;
  }
}

TEST_F(CaptureBridge, WithoutALimitTheCallersThreadRunsItAndWithOneAParkedThreadIsReused) {
  const auto caller = std::this_thread::get_id();
  auto threadId = [] { return std::this_thread::get_id(); };
  EXPECT_EQ(blocking(std::nullopt, threadId), caller);
  auto& threads = ConnectionThreads::shared();
  const size_t parked = std::max<size_t>(threads.parked(), 1);
  const auto first = blocking(5.0, threadId);
  EXPECT_NE(first, caller);
  // Taken and parked again, it is the most recently parked thread and serves the next call.
  ASSERT_TRUE(threads.waitParked(parked, ::kelo::testing::scaled(std::chrono::milliseconds(10'000))));
  EXPECT_EQ(blocking(5.0, threadId), first);
}

TEST_F(CaptureBridge, ALateOperationGivesTheTimeoutAndFinishesHarmlessly) {
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false, finished = false;
  try {
    // The operation waits for the test, so the limit passes whatever the machine's speed.
    blocking(0.25, [&] {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return release; });
      finished = true;
      cv.notify_all();
      return 1;
    });
    FAIL() << "no time-out";
  } catch (const HTTPError& error) {
    EXPECT_EQ(error.status, 504);
    EXPECT_EQ(error.message, "no picture within 250 ms");
    EXPECT_TRUE(error.extra.empty());
  }
  std::unique_lock lock(mutex);
  release = true;
  cv.notify_all();
  cv.wait(lock, [&] { return finished; });
  EXPECT_EQ(blockingTimeout(5).message, "no picture within 5000 ms");
}

TEST_F(CaptureBridge, CaptureErrorsMapToWhatTheClientSees) {
  ScreenHost::setAppName("Kelo Desk");
  const std::string refused = "Screen Recording permission is not granted to Kelo Desk";
  auto map = [](auto error) { return captureError(std::make_exception_ptr(error)); };

  EXPECT_EQ(map(platform::CaptureFailure("declined", true)).status, 403);
  EXPECT_EQ(map(platform::CaptureFailure("declined", true)).message, refused);
  HTTPError failed = map(platform::CaptureFailure("the display went away"));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.message, "capture failed: the display went away");
  EXPECT_TRUE(failed.extra.empty());

  desktop->virtualPermissions().setScreenRecording(false);
  EXPECT_EQ(map(platform::CaptureFailure("the display went away")).message, refused);
  EXPECT_EQ(map(std::runtime_error("anything")).status, 403);
}

TEST(JPEGEncoding, EncodesThePictureAtItsSizeWithTheGivenQuality) {
  auto picture = platform::BGRAPicture::make(64, 32);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 64; ++x) {
      uint8_t* p = picture.row(y) + x * 4;
      p[0] = 0x20;  // B
      p[1] = 0x80;  // G
      p[2] = 0xE0;  // R
      p[3] = 0;     // pad byte, not alpha
    }
  }
  auto low = encodeJPEG(picture, 10), high = encodeJPEG(picture, 95);
  ASSERT_TRUE(low && high);
  EXPECT_LT(low->size(), high->size());
  tjhandle decoder = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  ASSERT_EQ(tjDecompressHeader3(decoder, reinterpret_cast<const unsigned char*>(high->data()), high->size(), &width,
                                &height, &subsampling, &colorspace),
            0);
  EXPECT_EQ(width, 64);
  EXPECT_EQ(height, 32);
  std::vector<unsigned char> rgb(64 * 32 * 3);
  ASSERT_EQ(tjDecompress2(decoder, reinterpret_cast<const unsigned char*>(high->data()), high->size(), rgb.data(), 64,
                          0, 32, TJPF_RGB, 0),
            0);
  tjDestroy(decoder);
  EXPECT_NEAR(rgb[0], 0xE0, 4);
  EXPECT_NEAR(rgb[1], 0x80, 4);
  EXPECT_NEAR(rgb[2], 0x20, 4);

  EXPECT_FALSE(encodeJPEG(platform::BGRAPicture(), 70));
}

}  // namespace
}  // namespace kelo
