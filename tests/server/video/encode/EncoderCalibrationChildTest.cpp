#include "base/Log.h"
#include "server/video/encode/EncoderCalibrationChild.h"
#include "server/video/encode/VideoEncoderCalibration.h"
#include "support/FakeVideoEncoderBackend.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <mutex>

namespace kelo {
namespace {

using Question = VideoEncoderCalibration::Question;

class CalibrationChild : public ::testing::Test {
 protected:
  CalibrationChild() {
    Log::setSink([this](std::string_view line) {
      std::lock_guard guard(mutex);
      lines.emplace_back(line);
    });
  }
  ~CalibrationChild() override { Log::setSink({}); }

  // A stand-in for the measuring program: a script that writes `output` and exits.
  std::string program(const std::string& output) {
    const std::string path = folder.path.string() + "/measure";
    std::ofstream(path) << "#!/bin/sh\n"
                        << "[ \"$1\" = \"" << EncoderCalibrationChild::argument << "\" ] || exit 3\n"
                        << "cat <<'END'\n"
                        << output << "END\n";
    ::chmod(path.c_str(), 0700);
    return path;
  }
  std::vector<std::string> takeLines() {
    std::lock_guard guard(mutex);
    return std::exchange(lines, {});
  }

  std::mutex mutex;
  std::vector<std::string> lines;
  TempFolder folder;
  std::shared_ptr<testing::FakeVideoEncoderBackend> backend = std::make_shared<testing::FakeVideoEncoderBackend>();
  std::shared_ptr<VideoEncoderCalibration> calibration = VideoEncoderCalibration::make(backend);
};

TEST_F(CalibrationChild, TheChildsAnswersAndLinesBecomeTheServicesWithoutMeasuringHere) {
  const std::string h264 = "video: h264 available (encoder x264, hardware false)";
  const std::string above = "video: h264 encode 1600x1000 10.0 ms, 1824x1144 7.9 ms: streams use pictures above 1080p's area";
  const std::string hevc = "video: hevc unavailable (encoder ?, hardware ?)";
  const std::string output = EncoderCalibrationChild::answerLine(false, VideoCodec::h264, true, h264) +
                             EncoderCalibrationChild::answerLine(true, VideoCodec::h264, true, above) +
                             "a line of something else\n" +
                             EncoderCalibrationChild::answerLine(false, VideoCodec::hevc, false, hevc);
  EXPECT_TRUE(EncoderCalibrationChild::measure(program(output), *calibration, {VideoCodec::h264, VideoCodec::hevc}));
  EXPECT_EQ(takeLines(), (std::vector<std::string>{h264, above, hevc}));
  EXPECT_TRUE(calibration->isAvailable(VideoCodec::h264));
  EXPECT_TRUE(calibration->prefersAbove1080p(VideoCodec::h264));
  EXPECT_FALSE(calibration->isAvailable(VideoCodec::hevc));
  EXPECT_TRUE(backend->state().created.empty());
  EXPECT_TRUE(takeLines().empty());
}

TEST_F(CalibrationChild, AnAnswerKnownAlreadyStaysAndAnUnfinishedChildIsReported) {
  // The service measured h264's availability itself before the child answered it.
  EXPECT_TRUE(calibration->isAvailable(VideoCodec::h264));
  takeLines();
  const std::string output =
      EncoderCalibrationChild::answerLine(false, VideoCodec::h264, false, "video: h264 unavailable (encoder ?, hardware ?)");
  // The child ended without the calibration an available codec owes.
  EXPECT_FALSE(EncoderCalibrationChild::measure(program(output), *calibration, {VideoCodec::h264}));
  EXPECT_TRUE(calibration->isAvailable(VideoCodec::h264));
  EXPECT_TRUE(takeLines().empty());
  EXPECT_EQ(calibration->knownPrefersAbove1080p(VideoCodec::h264), std::nullopt);
  // A program that cannot be run gives no answer either.
  EXPECT_FALSE(EncoderCalibrationChild::measure(folder.path.string() + "/missing", *calibration, {VideoCodec::h264}));
}

}  // namespace
}  // namespace kelo
