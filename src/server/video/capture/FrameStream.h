#pragma once

#include "base/async/Clock.h"
#include "platform/PowerControl.h"
#include "platform/ScreenCapture.h"
#include "server/video/capture/CaptureActivity.h"
#include "server/video/capture/CaptureParams.h"
#include "server/video/capture/VideoPictureSource.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kelo {

enum class FirstFrame { inTime, late, streamStopped };

// One capture stream of one display. Keeps only the newest picture (shared with readers,
// never copied), drops complete pictures that follow the last stored one by less than half
// a frame interval, counts what the capture delivers and keeps the display awake while it
// runs. Made, started and stopped by one caller; the stream loop reads it concurrently.
class FrameStream final : public VideoPictureSource {
 public:
  using Trace = std::function<void(int status, bool gated, int seq, std::optional<double> latency)>;

  FrameStream(CaptureParams params, int fps, bool showsCursor, Clock& clock = Clock::real());
  ~FrameStream() override;
  FrameStream(const FrameStream&) = delete;
  FrameStream& operator=(const FrameStream&) = delete;

  // Starts the platform capture and blocks until it runs; fails with the 403 without the
  // Screen Recording permission, 404 for a display the capture does not know, or the
  // mapped platform failure. stop() is due after a failure too.
  void start(int fps);
  // Releases the sleep assertion and ends the capture; idempotent.
  void stop();
  FirstFrame firstFrame(double within);
  CaptureActivityWindow takeActivityWindow();

  // The platform's callbacks: one sample, and the capture ending by itself.
  void sample(const platform::CaptureSample& sample);
  void stoppedWithError(const std::string& description);

  uint64_t changeToken() const override;
  bool waitForFrame(uint64_t after, double until) override;
  void wake() override;
  std::optional<VideoPictureID> newestID() const override;
  std::optional<double> newestPublishedAt() const override;
  std::optional<VideoSourceFrame> latest(const MakeBuffer& make) override;
  std::optional<int> width() const override { return std::nullopt; }
  DisplayCursorFeed* cursorFeed() const override { return pointer.get(); }
  std::optional<CaptureActivityWindow> captureWindow() override { return takeActivityWindow(); }

  const CaptureParams params;
  const double interval;
  const bool showsCursor;
  // Set by the owner after construction, before start.
  std::shared_ptr<DisplayCursorFeed> pointer;
  Trace onTrace;

 private:
  Clock& clock_;
  double lastEncode_ = 0;  // sample callbacks only
  platform::SleepAssertion sleepAssertion_;
  std::unique_ptr<platform::CaptureStream> stream_;
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable cond_;
  int seq_ = 0;
  bool stopped_ = false;
  std::optional<std::pair<platform::BGRAPicture, double>> latestPixels_;
  uint64_t changes_ = 0;
  CaptureActivity activity_;
  std::optional<double> firstFrameAt_;
};

}  // namespace kelo
