#pragma once

// The bare side of the video benchmarks: a capture's pictures, each converted and encoded
// (software H.264) on the capture's own thread the moment it is delivered, with nothing of the
// service between the two. What the service adds is the difference to this.

#include "base/async/Clock.h"
#include "platform/ScreenCapture.h"
#include "server/video/capture/CaptureParams.h"
#include "server/video/encode/SoftwareVideoEncoderBackend.h"
#include "server/video/encode/VideoEncoder.h"

#include <sys/resource.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace kelo {

// This process's CPU time, user and system, in seconds.
inline double processCPUSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct BareEncodeRun {
  // Milliseconds from each picture's delivery to its encoded unit.
  std::vector<double> latencies;
  // Seconds the capture ran, and the process's CPU time meanwhile.
  double elapsed = 0;
  double cpuSeconds = 0;
};

// Captures display 1 at `maxWidth` (as a stream of the service asks) and `fps` for `seconds`,
// encoding each complete picture at `kbps` kbit/s.
inline BareEncodeRun bareCaptureEncode(platform::ScreenCapture& capture, int maxWidth, int fps, int kbps,
                                       double seconds) {
  VideoEncoder encoder(SoftwareVideoEncoderBackend::shared(), VideoCodec::h264, kbps * 1000, fps);
  std::mutex lock;
  BareEncodeRun run;
  bool first = true;
  auto onSample = [&](const platform::CaptureSample& sample) {
    if (sample.status != 0 || !sample.picture) return;
    const double delivered = Clock::real().wallMillisPrecise();
    const auto& picture = *sample.picture;
    VideoPixelBuffer buffer{picture.width, picture.height, picture.bytesPerRow, picture.pixels, false};
    auto result = encoder.encodeFrame(buffer, Clock::real().now(), first);
    first = false;
    if (result.kind != VideoEncodeResult::Kind::unit) return;
    std::lock_guard guard(lock);
    run.latencies.push_back(Clock::real().wallMillisPrecise() - delivered);
  };
  CaptureParams params;
  params.display = 1;
  params.maxWidth = maxWidth;
  platform::ContentFilter filter;
  filter.display = 1;
  const auto config = streamConfiguration(params, fps, true);
  const double cpuStart = processCPUSeconds();
  const double start = Clock::real().now();
  auto stream = capture.start(filter, config, onSample, {});
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stream.reset();
  run.elapsed = Clock::real().now() - start;
  run.cpuSeconds = processCPUSeconds() - cpuStart;
  std::lock_guard guard(lock);
  return run;
}

}  // namespace kelo
