#pragma once

#include "base/text/Json.h"
#include "server/video/flow/StreamTuning.h"
#include "server/video/encode/VideoCodec.h"

#include <functional>
#include <optional>
#include <string>

namespace kelo {

// How one stream loop runs; made by the route that opens the stream.
struct VideoStreamOptions {
  VideoCodec codec = VideoCodec::h264;
  std::string label;                    // prefix of every log line of the stream
  std::optional<std::string> streamID;  // gives an unpaced stream its registered flow
  double interval = 0.5;                // seconds between live pictures
  StreamTuning tuning;
  std::optional<double> statsInterval;
  std::function<void(const Json&)> onStats;
  bool ltr = false;
  std::function<void(const std::string&, const Json&)> trace;  // "drop" and "enc" events
};

}  // namespace kelo
