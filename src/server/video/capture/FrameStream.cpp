#include "server/video/capture/FrameStream.h"

#include "platform/Platform.h"
#include "server/audio/HostClock.h"
#include "server/audio/VideoCaptureLatency.h"
#include "server/desktop/filters/NativeContentFilter.h"
#include "server/host/state/ScreenHost.h"
#include "server/video/capture/Blocking.h"
#include "server/video/capture/CaptureError.h"
#include "server/video/capture/Displays.h"
#include "server/video/flow/StrictTiming.h"

#include <algorithm>

namespace kelo {

FrameStream::FrameStream(CaptureParams params, int fps, bool showsCursor, Clock& clock)
    : params(std::move(params)), interval(1.0 / std::max(1, fps)), showsCursor(showsCursor), clock_(clock) {}

FrameStream::~FrameStream() { stop(); }

void FrameStream::start(int fps) {
  auto platform = platform::Platform::current();
  if (!platform->permissions().screenRecording()) throw screenRecordingRefused();
  Displays::wake(params.display);
  sleepAssertion_ = platform->power().preventDisplaySleep(ScreenHost::logName() + " stream");
  {
    std::lock_guard lock(mutex_);
    activity_ = CaptureActivity();
    activity_.startedAt = clock_.now();
  }
  VideoCaptureLatency::shared().registerOwner(this);
  try {
    stream_ = blocking(std::nullopt, [this, platform, fps] {
      auto& capture = platform->capture();
      auto content = capture.shareableContent();
      if (std::find(content.displays.begin(), content.displays.end(), params.display) == content.displays.end()) {
        throw HTTPError(404, "unknown display " + std::to_string(params.display));
      }
      platform::ContentFilter filter;
      filter.display = params.display;
      filter.windows = ownWindows(content);
      return capture.start(
          filter, streamConfiguration(params, fps, showsCursor),
          [this](const platform::CaptureSample& s) { sample(s); },
          [this](const std::string& description) { stoppedWithError(description); });
    });
  } catch (...) {
    throw captureError(std::current_exception());
  }
}

void FrameStream::stop() {
  sleepAssertion_.reset();
  if (auto stream = std::move(stream_)) {
    // Ending a capture waits for its callbacks; it runs on this thread, there is no limit.
    stream.reset();
  }
}

void FrameStream::sample(const platform::CaptureSample& sample) {
  const std::optional<int> status = sample.status;
  const double now = clock_.now();
  const bool gated = status == 0 && now - lastEncode_ < interval * 0.5;
  {
    std::lock_guard lock(mutex_);
    activity_.note(status, now, gated);
  }
  std::optional<double> latency;
  if (status == 0) {
    uint64_t host = HostClock::now();
    if (sample.displayTime != 0 && host >= sample.displayTime) {
      auto base = HostClock::timebase();
      latency = static_cast<double>(host - sample.displayTime) * base.numer / base.denom / 1'000'000.0;
      VideoCaptureLatency::shared().note(this, *latency);
    }
  }
  if (status == 0 && !gated && sample.picture) {
    lastEncode_ = now;
    int seq;
    {
      std::lock_guard lock(mutex_);
      latestPixels_.emplace(*sample.picture, clock_.wallMillisPrecise());
      seq = ++seq_;
      ++changes_;
      if (!firstFrameAt_) firstFrameAt_ = now;
      cond_.notify_all();
    }
    if (onTrace) onTrace(0, false, seq, latency);
    return;
  }
  if (onTrace) {
    int seq;
    {
      std::lock_guard lock(mutex_);
      seq = seq_;
    }
    onTrace(status.value_or(-1), gated, seq, latency);
  }
}

void FrameStream::stoppedWithError(const std::string& description) {
  log("stream stopped: " + description);
  std::lock_guard lock(mutex_);
  stopped_ = true;
  cond_.notify_all();
}

FirstFrame FrameStream::firstFrame(double within) {
  std::unique_lock lock(mutex_);
  const double deadline = activity_.startedAt + within;
  clock_.waitUntil(lock, cond_, deadline, [&] { return firstFrameAt_.has_value() || stopped_; });
  if (firstFrameAt_) return *firstFrameAt_ <= deadline ? FirstFrame::inTime : FirstFrame::late;
  return stopped_ ? FirstFrame::streamStopped : FirstFrame::late;
}

CaptureActivityWindow FrameStream::takeActivityWindow() {
  std::lock_guard lock(mutex_);
  const double now = clock_.now();
  CaptureActivityWindow out = std::exchange(activity_.window, CaptureActivityWindow());
  auto start = std::exchange(activity_.windowStart, now);
  out.seconds = start ? std::max(0.0, now - *start) : 0;
  return out;
}

uint64_t FrameStream::changeToken() const {
  std::lock_guard lock(mutex_);
  return changes_;
}

bool FrameStream::waitForFrame(uint64_t after, double until) {
  // The strict timer wakes the wait right at the deadline even when the clock's own timed
  // wait would oversleep.
  Timer timer = StrictTiming::strictTimer(clock_, until, [this] {
    std::lock_guard lock(mutex_);
    cond_.notify_all();
  });
  std::unique_lock lock(mutex_);
  clock_.waitUntil(lock, cond_, until, [&] { return changes_ != after || stopped_; });
  const bool running = !stopped_;
  lock.unlock();
  timer.cancelOwn();  // the strict queue runs only timers: no turn of it per picture
  return running;
}

void FrameStream::wake() {
  std::lock_guard lock(mutex_);
  ++changes_;
  cond_.notify_all();
}

std::optional<VideoPictureID> FrameStream::newestID() const {
  std::lock_guard lock(mutex_);
  if (!latestPixels_) return std::nullopt;
  return VideoPictureID{static_cast<uint64_t>(seq_), 0, 0};
}

std::optional<double> FrameStream::newestPublishedAt() const {
  std::lock_guard lock(mutex_);
  if (!latestPixels_) return std::nullopt;
  return latestPixels_->second;
}

std::optional<VideoSourceFrame> FrameStream::latest(const MakeBuffer&) {
  std::lock_guard lock(mutex_);
  if (!latestPixels_) return std::nullopt;
  const auto& picture = latestPixels_->first;
  VideoPixelBuffer buffer;
  buffer.width = picture.width;
  buffer.height = picture.height;
  buffer.bytesPerRow = picture.bytesPerRow;
  buffer.pixels = picture.pixels;
  return VideoSourceFrame{std::move(buffer), VideoPictureID{static_cast<uint64_t>(seq_), 0, 0},
                          latestPixels_->second};
}

}  // namespace kelo
