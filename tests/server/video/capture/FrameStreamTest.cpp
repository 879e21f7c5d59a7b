#include "../../host/DesktopFixture.h"
#include "server/host/http/HTTPError.h"
#include "server/video/capture/FrameStream.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

platform::CaptureSample complete(int width = 8, int height = 4) {
  platform::CaptureSample sample;
  sample.status = 0;
  sample.picture = platform::BGRAPicture::make(width, height);
  return sample;
}

platform::CaptureSample withStatus(std::optional<int> status) {
  platform::CaptureSample sample;
  sample.status = status;
  return sample;
}

class FrameStreamTest : public DesktopTest {
 protected:
  CaptureParams params() {
    CaptureParams p;
    p.display = 1;
    p.maxWidth = 640;
    return p;
  }

  ManualClock clock;
  std::unique_ptr<FrameStream> stream = std::make_unique<FrameStream>(params(), 30, false, clock);
};

TEST_F(FrameStreamTest, CompletePicturesCloserThanHalfAnIntervalAreGated) {
  std::vector<std::tuple<int, bool, int>> traces;
  stream->onTrace = [&](int status, bool gated, int seq, std::optional<double>) {
    traces.emplace_back(status, gated, seq);
  };
  stream->sample(complete());
  uint64_t token = stream->changeToken();
  ASSERT_EQ(stream->newestID(), (VideoPictureID{1, 0, 0}));

  clock.advance(0.010);
  stream->sample(complete());
  EXPECT_EQ(stream->changeToken(), token);
  EXPECT_EQ(stream->newestID(), (VideoPictureID{1, 0, 0}));

  clock.advance(0.007);  // 17 ms after the stored one
  stream->sample(complete());
  EXPECT_EQ(stream->newestID(), (VideoPictureID{2, 0, 0}));
  EXPECT_NE(stream->changeToken(), token);

  token = stream->changeToken();
  stream->sample(withStatus(1));
  stream->sample(withStatus(std::nullopt));
  EXPECT_EQ(stream->changeToken(), token);

  std::vector<std::tuple<int, bool, int>> expected{{0, false, 1}, {0, true, 1}, {0, false, 2}, {1, false, 2}, {-1, false, 2}};
  EXPECT_EQ(traces, expected);
  auto window = stream->takeActivityWindow();
  EXPECT_EQ(window.complete, 3);
  EXPECT_EQ(window.gated, 1);
  EXPECT_EQ(window.idle, 1);
  EXPECT_EQ(window.other, 1);
  ASSERT_EQ(window.completeGapsMs.size(), 2u);
  EXPECT_NEAR(window.completeGapsMs[0], 10, 1e-6);
}

TEST_F(FrameStreamTest, LatestSharesTheStoredPicture) {
  auto sample = complete(16, 8);
  clock.advance(0.0004);  // the stamp keeps the fraction of a millisecond
  stream->sample(sample);
  auto frame = stream->latest({});
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->buffer.pixels, sample.picture->pixels);
  EXPECT_EQ(frame->buffer.width, 16);
  ASSERT_TRUE(frame->publishedAt);
  EXPECT_DOUBLE_EQ(*frame->publishedAt, clock.wallMillisPrecise());
  EXPECT_NEAR(*frame->publishedAt - static_cast<double>(clock.wallMillis()), 0.4, 1e-3);
  EXPECT_FALSE(stream->width());
}

TEST_F(FrameStreamTest, WaitsEndAtOnceWhenDueOrStopped) {
  const uint64_t token = stream->changeToken();
  EXPECT_TRUE(stream->waitForFrame(token, clock.now() - 1));
  stream->wake();
  EXPECT_NE(stream->changeToken(), token);
  EXPECT_TRUE(stream->waitForFrame(token, clock.now() + 100));  // already changed
  stream->stoppedWithError("the display went away");
  EXPECT_FALSE(stream->waitForFrame(stream->changeToken(), clock.now() + 100));
  EXPECT_EQ(stream->firstFrame(1.5), FirstFrame::streamStopped);
}

TEST_F(FrameStreamTest, FirstFrameTellsInTimeFromLate) {
  desktop->virtualCapture().setPaused(true);
  stream->start(30);
  clock.advance(1.0);
  stream->sample(complete());
  EXPECT_EQ(stream->firstFrame(1.5), FirstFrame::inTime);

  auto late = std::make_unique<FrameStream>(params(), 30, false, clock);
  late->start(30);
  clock.advance(1.6);
  late->sample(complete());
  EXPECT_EQ(late->firstFrame(1.5), FirstFrame::late);
  EXPECT_EQ(desktop->virtualPower().heldAssertions(), 2);
  late->stop();
  late->stop();
  stream.reset();
  EXPECT_EQ(desktop->virtualPower().heldAssertions(), 0);
}

TEST_F(FrameStreamTest, StartRefusesWithoutThePermissionAndUnknownDisplays) {
  desktop->virtualPermissions().setScreenRecording(false);
  try {
    stream->start(30);
    FAIL();
  } catch (const HTTPError& error) {
    EXPECT_EQ(error.status, 403);
  }
  EXPECT_EQ(desktop->virtualPower().heldAssertions(), 0);
  EXPECT_EQ(desktop->virtualCapture().streamsStarted(), 0);

  desktop->virtualPermissions().setScreenRecording(true);
  CaptureParams gone = params();
  gone.display = 9;
  FrameStream other(gone, 30, false, clock);
  try {
    other.start(30);
    FAIL();
  } catch (const HTTPError& error) {
    EXPECT_EQ(error.status, 404);
    EXPECT_EQ(error.message, "unknown display 9");
  }
  EXPECT_EQ(desktop->virtualPower().heldAssertions(), 1);  // until stop
  other.stop();
  EXPECT_EQ(desktop->virtualPower().heldAssertions(), 0);
}

TEST_F(FrameStreamTest, TheVirtualDesktopDeliversPicturesOfTheTargetSize) {
  FrameStream live(params(), 30, false);  // real clock: the desktop's thread delivers
  live.start(30);
  ASSERT_NE(live.firstFrame(10), FirstFrame::streamStopped);
  auto frame = live.latest({});
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->buffer.width, 640);
  EXPECT_EQ(frame->buffer.height, 360);
  desktop->virtualCapture().endStreams("display removed");
  while (live.waitForFrame(live.changeToken(), Clock::real().now() + 10)) {
  }
  live.stop();
}

TEST(CaptureActivityWindow, SummarisesCountsAndGaps) {
  CaptureActivityWindow window;
  window.seconds = 2;
  window.complete = 3;
  window.idle = 1;
  window.completeGapsMs = {30, 10, 20};
  EXPECT_EQ(window.gapMs(0.5), 20);
  EXPECT_EQ(window.gapMs(0.9), 30);
  EXPECT_EQ(window.gapMs(0.99), 30);
  EXPECT_EQ(window.line(), "complete 1.5/s idle 0.5/s other 0.0/s gated 0, complete gap p50/90/99 20/30/30 ms");
  EXPECT_EQ(window.json()["completeGapMs"], Json({20.0, 30.0, 30.0}));

  CaptureActivityWindow empty;
  EXPECT_EQ(empty.line(), "complete 0.0/s idle 0.0/s other 0.0/s gated 0");
  EXPECT_EQ(empty.json()["completeGapMs"], Json({nullptr, nullptr, nullptr}));
}

TEST_F(FrameStreamTest, HandingOverAWindowStartsTheNext) {
  stream->sample(complete());
  clock.advance(2);
  stream->takeActivityWindow();
  clock.advance(3);
  auto second = stream->takeActivityWindow();
  EXPECT_EQ(second.complete, 0);
  EXPECT_DOUBLE_EQ(second.seconds, 3);
  stream->sample(complete());
  EXPECT_EQ(stream->takeActivityWindow().completeGapsMs, std::vector<double>{5000});  // spans the hand-overs
}

}  // namespace
}  // namespace kelo
