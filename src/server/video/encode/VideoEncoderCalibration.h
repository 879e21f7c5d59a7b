#pragma once

#include "base/async/Clock.h"
#include "server/video/encode/VideoCodec.h"
#include "server/video/encode/VideoEncoderBackend.h"
#include "server/video/encode/VideoPixelBuffer.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelo {

// Two questions about each codec, answered once by measuring with throw-away encoders and
// remembered for the life of the process: can it be encoded at all, and do its streams use
// pictures above 1080p's area (the larger picture must encode in under 80 % of a smaller one's
// time). Service start-up runs both in the background for the codecs it may offer, so the first
// stream normally finds the answers ready. A caller that asks for an answer not yet measured
// waits for that measurement; an answer already measured is read at once, whatever measurement
// of another codec is running. Stream set-up asks `knownPrefersAbove1080p` and never waits.
class VideoEncoderCalibration : public std::enable_shared_from_this<VideoEncoderCalibration> {
 public:
  static std::shared_ptr<VideoEncoderCalibration> make(std::shared_ptr<VideoEncoderBackend> backend,
                                                       const Clock& clock = Clock::real());
  // The process's answers, measured on the software encoder backend.
  static VideoEncoderCalibration& shared();

  bool isAvailable(VideoCodec codec);
  bool prefersAbove1080p(VideoCodec codec);
  // The calibration's answer when it has been measured; none while it is still to come.
  std::optional<bool> knownPrefersAbove1080p(VideoCodec codec);

  // For each of `codecs` in codec order: availability, then, only when available, the 1080p
  // calibration. The memory the measurement freed goes back to the kernel afterwards.
  void calibrate(const std::set<VideoCodec>& codecs);
  // Runs calibrate() on a detached thread and returns at once.
  void calibrateInBackground(std::set<VideoCodec> codecs);
  // The same measured in a child process running `program` (EncoderCalibrationChild), whose
  // answers are taken as they come; what the child did not answer is then measured here.
  void calibrateInChild(std::string program, std::set<VideoCodec> codecs);

  // One measurement's answer and the log line that tells it (empty for none).
  struct Measured {
    bool answer = false;
    std::string line;
  };
  enum class Question { available, prefersAbove1080p };
  // Measures without looking at or filling the answers, as a measuring child process does.
  Measured probe(VideoCodec codec);
  Measured calibration(VideoCodec codec);
  // Takes an answer measured elsewhere, and logs its line, unless one is already known; the
  // answer kept.
  bool adopt(Question question, VideoCodec codec, const Measured& measured);

  // The decision on the median milliseconds of the smaller and the larger picture.
  static bool prefersLarger(double smallerMs, double largerMs);
  // The upper median of at least three samples; none with fewer.
  static std::optional<double> upperMedian(std::vector<double> samples);
  // Dark marks on light grey in 7 bands of 18 rows, moved up by `shift` rows; row padding is
  // left as it was.
  static void fillCalibrationPicture(VideoPixelBuffer& buffer, int shift);

 private:
  VideoEncoderCalibration(std::shared_ptr<VideoEncoderBackend> backend, const Clock& clock);
  std::optional<double> median(VideoCodec codec, int width, int height);

  bool record(std::map<VideoCodec, bool>& answers, VideoCodec codec, const Measured& measured);
  static std::optional<bool> known(std::mutex& lock, const std::map<VideoCodec, bool>& answers, VideoCodec codec);

  const std::shared_ptr<VideoEncoderBackend> backend_;
  const Clock& clock_;
  // Held for a whole measurement, so two callers never measure the same thing.
  std::mutex probeLock_;
  std::mutex calibrationLock_;
  // Held only to read or write an answer.
  std::mutex answersLock_;
  std::map<VideoCodec, bool> probed_;
  std::map<VideoCodec, bool> calibrated_;
};

}  // namespace kelo
