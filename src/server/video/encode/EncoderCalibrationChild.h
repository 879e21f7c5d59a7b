#pragma once

#include "server/video/encode/VideoCodec.h"

#include <set>
#include <string>
#include <vector>

namespace kelo {

class VideoEncoderCalibration;

// The start-up encoder measurement run in a child process of the service's own program. The
// throw-away encoders at 1600 × 1000 and 1824 × 1144 and their thread pools then never count
// towards the service's memory (its peak stayed at their size for the life of the process),
// while they measure the same encoders on the same machine, so the answers are the same.
namespace EncoderCalibrationChild {

// The hidden first argument that makes the program the measuring child; the next one names the
// codecs, comma-separated.
inline constexpr const char* argument = "--measure-encoders";

// In the child: measures the named codecs in codec order (availability, then, only when
// available, the 1080p calibration) and writes one line per answer to stdout:
// "<available|prefersAbove1080p> <codec> <0|1> <log line>". Returns the exit status.
int run(const std::string& codecs);

// In the service: runs `program` as the child and hands each answer to `calibration` as it
// comes. False when the child could not be started or ended before answering all it should.
bool measure(const std::string& program, VideoEncoderCalibration& calibration, const std::set<VideoCodec>& codecs);

// One answer line, as run() writes it and measure() reads it.
std::string answerLine(bool prefersAbove1080p, VideoCodec codec, bool answer, const std::string& logLine);

}  // namespace EncoderCalibrationChild

}  // namespace kelo
