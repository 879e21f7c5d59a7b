#include "base/Log.h"
#include "server/video/encode/SoftwareVideoEncoderBackend.h"
#include "server/video/encode/VideoEncoder.h"
#include "server/video/encode/VideoEncoderCalibration.h"
#include "support/FakeVideoEncoderBackend.h"
#include "support/TimeScale.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kelo {
namespace {

using testing::FakeVideoEncoderBackend;
using Delivery = FakeVideoEncoderBackend::Delivery;

// Every reading is one millisecond after the one before, so each timed picture takes exactly
// 1 ms whatever the machine is doing, and the measurement's decision is fixed.
class SteppingClock final : public Clock {
 public:
  double now() const override { return (++reads_) * 0.001; }
  int64_t wallMillis() const override { return reads_; }
  TimerId schedule(double, std::function<void()>) override { return 0; }
  bool cancel(TimerId) override { return false; }

 protected:
  void waitSlice(std::unique_lock<std::mutex>&, std::condition_variable&, double) override {}

 private:
  mutable std::atomic<int64_t> reads_{0};
};

class Calibration : public ::testing::Test {
 protected:
  Calibration() {
    Log::setSink([this](std::string_view line) {
      std::lock_guard guard(mutex);
      lines.emplace_back(line);
    });
  }
  ~Calibration() override { Log::setSink({}); }

  FakeVideoEncoderBackend::State& state() { return backend->state(); }
  void script(VideoSessionOutput output, int times = 1) {
    for (int i = 0; i < times; ++i) state().steps.push_back({0, Delivery::immediately, output});
  }
  std::vector<std::string> takeLines() {
    std::lock_guard guard(mutex);
    return std::exchange(lines, {});
  }
  int sessionsAt(VideoCodec codec, int width, int height) {
    std::lock_guard guard(state().mutex);
    int count = 0;
    for (const auto& request : state().created)
      count += request.codec == codec && request.width == width && request.height == height;
    return count;
  }

  std::mutex mutex;
  std::vector<std::string> lines;
  std::shared_ptr<FakeVideoEncoderBackend> backend = std::make_shared<FakeVideoEncoderBackend>();
  SteppingClock clock;
  std::shared_ptr<VideoEncoderCalibration> calibration = VideoEncoderCalibration::make(backend, clock);
};

TEST_F(Calibration, AKeyUnitFromTheProbePictureMeansAvailableAndIsRemembered) {
  state().encoderID = "enc.sw";
  EXPECT_TRUE(calibration->isAvailable(VideoCodec::h264));
  EXPECT_EQ(takeLines(), std::vector<std::string>{"video: h264 available (encoder enc.sw, hardware false)"});
  ASSERT_EQ(state().created.size(), 1u);
  EXPECT_EQ(state().created[0], (VideoSessionRequest{VideoCodec::h264, 640, 360, 1'000'000, 30, false}));
  ASSERT_EQ(state().submitted.size(), 1u);
  EXPECT_EQ(state().submitted[0].ptsMicros, 0);
  EXPECT_TRUE(state().submitted[0].properties && state().submitted[0].properties->forceKeyFrame);
  EXPECT_EQ(state().liveSessions, 0);

  EXPECT_TRUE(calibration->isAvailable(VideoCodec::h264));
  EXPECT_EQ(state().submitted.size(), 1u);
  EXPECT_TRUE(takeLines().empty());
}

TEST_F(Calibration, ProbeFailuresAreUnavailableAndRemembered) {
  struct Case {
    const char* name;
    std::function<void(FakeVideoEncoderBackend::State&)> setUp;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases{
      {"no session",
       [](auto& s) { s.createStatuses.push_back(-12915); },
       {"video: hevc low-latency session create failed (-12915) at 640x360",
        "video: hevc unavailable (encoder ?, hardware ?)"}},
      {"no buffer", [](auto& s) { s.hasPool = false; s.encoderID = "hw.x"; },
       {"video: hevc unavailable (encoder hw.x, hardware true)"}},
      {"dropped", [](auto& s) { s.steps.push_back({0, Delivery::immediately, FakeVideoEncoderBackend::droppedOutput()}); },
       {"video: hevc unavailable (encoder ?, hardware true)"}},
      {"delta", [](auto& s) { s.steps.push_back({0, Delivery::immediately, FakeVideoEncoderBackend::deltaUnit()}); },
       {"video: hevc unavailable (encoder ?, hardware true)"}},
  };
  for (const auto& c : cases) {
    auto fresh = std::make_shared<FakeVideoEncoderBackend>();
    c.setUp(fresh->state());
    auto probe = VideoEncoderCalibration::make(fresh);
    EXPECT_FALSE(probe->isAvailable(VideoCodec::hevc)) << c.name;
    fresh->state().hasPool = true;
    EXPECT_FALSE(probe->isAvailable(VideoCodec::hevc)) << c.name;
    EXPECT_EQ(takeLines(), c.lines) << c.name;
  }
}

TEST_F(Calibration, TheLargerPictureMustTakeUnderFourFifthsOfTheSmallerOnesTime) {
  EXPECT_TRUE(VideoEncoderCalibration::prefersLarger(10.0, 7.9));
  EXPECT_FALSE(VideoEncoderCalibration::prefersLarger(10.0, 8.0));
  EXPECT_FALSE(VideoEncoderCalibration::prefersLarger(10.0, 12.0));
  EXPECT_EQ(VideoEncoderCalibration::upperMedian({3, 1, 2}), 2);
  EXPECT_EQ(VideoEncoderCalibration::upperMedian({4, 1, 3, 2}), 3);
  EXPECT_EQ(VideoEncoderCalibration::upperMedian({1, 2}), std::nullopt);
}

TEST_F(Calibration, MeasuresNinePicturesOfEachSizeAndLogsTheMedians) {
  EXPECT_FALSE(calibration->prefersAbove1080p(VideoCodec::h264));  // the fake is not faster when larger
  EXPECT_EQ(sessionsAt(VideoCodec::h264, 1600, 1000), 1);
  EXPECT_EQ(sessionsAt(VideoCodec::h264, 1824, 1144), 1);
  ASSERT_EQ(state().created.size(), 2u);
  EXPECT_EQ(state().created[0].bitrate, 2'500'000);
  ASSERT_EQ(state().submitted.size(), 18u);
  EXPECT_EQ(state().buffersMade, 2);  // one picture per size, refilled for each round
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(state().submitted[i].ptsMicros, VideoEncoder::presentationTime(i / 30.0, std::nullopt));
    EXPECT_FALSE(state().submitted[i].properties);
  }
  auto lines = takeLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("video: h264 encode 1600x1000 ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(" ms, 1824x1144 "), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("above"), std::string::npos) << lines[0];

  EXPECT_FALSE(calibration->prefersAbove1080p(VideoCodec::h264));
  EXPECT_EQ(state().submitted.size(), 18u);
}

TEST_F(Calibration, TooFewTimedUnitsGiveNoAnswerButFalse) {
  // Three warm-up pictures, then four of the six timed ones dropped.
  script(FakeVideoEncoderBackend::keyUnit(), 3);
  script(FakeVideoEncoderBackend::droppedOutput(), 4);
  EXPECT_FALSE(calibration->prefersAbove1080p(VideoCodec::hevc));
  EXPECT_EQ(sessionsAt(VideoCodec::hevc, 1824, 1144), 0);
  EXPECT_TRUE(takeLines().empty());
}

TEST_F(Calibration, OnlyAvailableCodecsAreCalibrated) {
  state().createStatuses.push_back(-1);  // the h264 probe gets no session
  calibration->calibrate({VideoCodec::h264, VideoCodec::hevc});
  EXPECT_EQ(sessionsAt(VideoCodec::h264, 1600, 1000), 0);
  EXPECT_EQ(sessionsAt(VideoCodec::hevc, 1600, 1000), 1);
  EXPECT_EQ(sessionsAt(VideoCodec::hevc, 1824, 1144), 1);
  auto lines = takeLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "video: h264 unavailable (encoder ?, hardware ?)");
  EXPECT_EQ(lines[2], "video: hevc available (encoder ?, hardware true)");
  // A direct question still measures, and finds no session.
  state().createStatuses.push_back(-1);
  EXPECT_FALSE(calibration->prefersAbove1080p(VideoCodec::h264));
  EXPECT_EQ(sessionsAt(VideoCodec::h264, 1600, 1000), 1);
}

TEST_F(Calibration, OnlyCodecsThatCanBeOfferedAreMeasured) {
  calibration->calibrate({VideoCodec::hevc});
  EXPECT_EQ(state().created.size(), 3u);  // the probe and the two sizes
  for (const auto& request : state().created) EXPECT_EQ(request.codec, VideoCodec::hevc);
  auto lines = takeLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("video: hevc available ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("video: hevc encode 1600x1000 ", 0), 0u) << lines[1];
  // A stream that asks later about a codec left out still gets its answer measured.
  EXPECT_TRUE(calibration->isAvailable(VideoCodec::h264));
}

// Holds the HEVC calibration's first session until the test lets go (or a safety bound
// passes, so that a caller wrongly waiting for it fails the test instead of hanging it).
class HeldHEVCBackend final : public FakeVideoEncoderBackend {
 public:
  Created createSession(const VideoSessionRequest& request) override {
    if (request.codec == VideoCodec::hevc && request.width == 1600) {
      std::unique_lock lock(mutex_);
      holding_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, ::kelo::testing::scaled(std::chrono::seconds(30)), [&] { return released_; });
      holding_ = false;
    }
    return FakeVideoEncoderBackend::createSession(request);
  }
  void waitHolding() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, ::kelo::testing::scaled(std::chrono::seconds(30)), [&] { return holding_; });
  }
  bool holding() {
    std::lock_guard lock(mutex_);
    return holding_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  bool released_ = false;
};

TEST_F(Calibration, AnswersAlreadyMeasuredDoNotWaitForTheHEVCMeasurement) {
  auto held = std::make_shared<HeldHEVCBackend>();
  auto measuring = VideoEncoderCalibration::make(held, clock);
  measuring->calibrateInBackground({VideoCodec::h264, VideoCodec::hevc});
  held->waitHolding();
  ASSERT_TRUE(held->holding());
  // Every answer but HEVC's calibration is in, and each is read while that measurement runs.
  EXPECT_TRUE(measuring->isAvailable(VideoCodec::h264));
  EXPECT_TRUE(measuring->isAvailable(VideoCodec::hevc));
  const std::optional<bool> h264 = measuring->knownPrefersAbove1080p(VideoCodec::h264);
  ASSERT_TRUE(h264.has_value());
  EXPECT_EQ(measuring->prefersAbove1080p(VideoCodec::h264), *h264);
  EXPECT_EQ(measuring->knownPrefersAbove1080p(VideoCodec::hevc), std::nullopt);
  EXPECT_TRUE(held->holding()) << "a question waited for the held measurement";
  held->release();
  // A direct question waits for the running measurement and then reads its answer.
  const bool hevc = measuring->prefersAbove1080p(VideoCodec::hevc);
  EXPECT_EQ(measuring->knownPrefersAbove1080p(VideoCodec::hevc), hevc);
}

TEST(CalibrationPicture, MarksOnlyFitPicturesWiderThan52) {
  auto dark = [](const VideoPixelBuffer& b, int x, int y) {
    return (*b.pixels)[y * b.bytesPerRow + 4 * x] == 0x20;
  };
  auto narrow = FakeVideoEncoderBackend::picture(52, 130);
  VideoEncoderCalibration::fillCalibrationPicture(narrow, 0);
  for (int y = 0; y < 130; ++y)
    for (int x = 0; x < 52; ++x) ASSERT_FALSE(dark(narrow, x, y)) << x << "," << y;
  EXPECT_EQ((*narrow.pixels)[0], 0xF4);
  EXPECT_EQ((*narrow.pixels)[1], 0xF2);
  EXPECT_EQ((*narrow.pixels)[2], 0xF2);
  EXPECT_EQ((*narrow.pixels)[3], 0xFF);

  auto wider = FakeVideoEncoderBackend::picture(53, 126);
  VideoEncoderCalibration::fillCalibrationPicture(wider, 0);
  int marks = 0;
  for (int y = 0; y < 126; ++y)
    for (int x = 0; x < 53; ++x) {
      if (!dark(wider, x, y)) continue;
      EXPECT_EQ(x, 12);
      EXPECT_GE(y % 18, 4);
      EXPECT_LE(y % 18, 13);
      ++marks;
    }
  EXPECT_GT(marks, 0);
}

TEST(CalibrationPicture, EachShiftMovesThePatternUpAndLeavesRowPaddingAlone) {
  auto base = FakeVideoEncoderBackend::picture(200, 140);
  VideoEncoderCalibration::fillCalibrationPicture(base, 0);
  VideoPixelBuffer moved{200, 140, 200 * 4 + 16, std::make_shared<std::vector<uint8_t>>((200 * 4 + 16) * 140, 0x77)};
  VideoEncoderCalibration::fillCalibrationPicture(moved, 12);
  for (int y = 0; y < 140; ++y) {
    int from = (y + 12) % 126;
    EXPECT_TRUE(std::equal(moved.pixels->begin() + y * moved.bytesPerRow,
                           moved.pixels->begin() + y * moved.bytesPerRow + 800,
                           base.pixels->begin() + from * base.bytesPerRow))
        << y;
    EXPECT_EQ((*moved.pixels)[y * moved.bytesPerRow + 800], 0x77);
  }
  // The pattern repeats every 126 rows.
  EXPECT_TRUE(std::equal(base.pixels->begin() + 126 * 800, base.pixels->begin() + 127 * 800, base.pixels->begin()));
}

TEST(SoftwareCalibration, BothCodecsAreAvailableAsSoftware) {
  std::vector<std::string> lines;
  Log::setSink([&](std::string_view line) { lines.emplace_back(line); });
  auto calibration = VideoEncoderCalibration::make(SoftwareVideoEncoderBackend::shared());
  EXPECT_TRUE(calibration->isAvailable(VideoCodec::h264));
  EXPECT_TRUE(calibration->isAvailable(VideoCodec::hevc));
  Log::setSink({});
  EXPECT_EQ(lines, (std::vector<std::string>{"video: h264 available (encoder x264.sw, hardware false)",
                                             "video: hevc available (encoder x265.sw, hardware false)"}));
}

}  // namespace
}  // namespace kelo
