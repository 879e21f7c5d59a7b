#include "server/video/encode/VideoEncoder.h"

#include "base/Log.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <semaphore>
#include <utility>

namespace kelo {

namespace {

constexpr int bitrateFloor = 50'000;
// How long a picture's output may take before the encoder is flushed up to it.
constexpr auto outputWait = std::chrono::milliseconds(40);
// Pictures narrower or lower than this get no session.
constexpr int smallestSide = 16;

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

bool endsWith(const std::string& text, std::string_view tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// One per submitted picture, so a late handler for an earlier picture can never be taken for
// the current one's.
struct VideoOutputBox {
  std::mutex lock;
  std::counting_semaphore<> ready{0};
  std::optional<VideoEncodeResult> value;
  double pack = 0;

  void deliver(VideoEncodeResult result, double packMs) {
    {
      std::lock_guard guard(lock);
      value = std::move(result);
      pack = packMs;
    }
    ready.release();
  }

  // Moves the result out: the access unit is not copied on its way to the caller.
  std::optional<VideoEncodeResult> take(std::chrono::duration<double> wait) {
    (void)ready.try_acquire_for(std::chrono::duration_cast<std::chrono::nanoseconds>(wait));
    std::lock_guard guard(lock);
    return std::exchange(value, std::nullopt);
  }
};

}  // namespace

VideoEncoder::VideoEncoder(std::shared_ptr<VideoEncoderBackend> backend, VideoCodec codec,
                           int bitrate, int expectedFrameRate)
    : backend_(std::move(backend)),
      codec_(codec),
      bitrate_(flooredBitrate(bitrate)),
      expectedFrameRate_(expectedFrameRate) {}

VideoEncoder::~VideoEncoder() { invalidate(); }

int VideoEncoder::flooredBitrate(int bitsPerSecond) {
  return bitsPerSecond < bitrateFloor + 1 ? bitrateFloor : bitsPerSecond;
}

int64_t VideoEncoder::presentationTime(double time, std::optional<int64_t> lastPTS) {
  // Clamped while still a double so that any caller's time converts safely.
  double micros = std::round(time * 1e6);
  if (std::isnan(micros)) micros = 0;
  micros = std::clamp(micros, -9.0e18, 9.0e18);
  auto pts = static_cast<int64_t>(micros);
  if (lastPTS && pts <= *lastPTS) pts = *lastPTS + 1;
  return pts;
}

void VideoEncoder::logLine(const std::string& text) const {
  log("video: " + rawValue(codec_) + " " + text);
}

void VideoEncoder::setBitrate(int bitsPerSecond) {
  int next = flooredBitrate(bitsPerSecond);
  if (next == bitrate_) return;
  bitrate_ = next;
  if (session_) session_->applyBitrate(bitrate_);
}

void VideoEncoder::invalidate() {
  if (session_) {
    session_->completeFrames(std::nullopt);
    session_->invalidate();
    session_.reset();
  }
  width_ = 0;
  height_ = 0;
  lastPTS_.reset();
}

std::unique_ptr<VideoEncoderSession> VideoEncoder::makeSession(int width, int height) {
  VideoSessionRequest request{codec_, width, height, bitrate_, expectedFrameRate_, ltr_};
  auto created = backend_->createSession(request);
  if (created.status != 0 || !created.session) {
    logLine("low-latency session create failed (" + std::to_string(created.status) + ") at " +
            std::to_string(width) + "x" + std::to_string(height));
    return nullptr;
  }
  if (created.session->prepare() != 0) {
    created.session->invalidate();
    return nullptr;
  }
  return std::move(created.session);
}

void VideoEncoder::detectHardware(VideoEncoderSession& session) {
  auto id = session.encoderID();
  std::optional<bool> answer = session.usingHardware();
  if (!answer && id) {
    if (auto list = backend_->encoderList()) {
      auto it = std::find_if(list->begin(), list->end(),
                             [&](const VideoEncoderListEntry& e) { return e.encoderID == *id; });
      answer = it == list->end() ? false : it->isHardwareAccelerated.value_or(false);
    }
  }
  encoderID_ = id;
  if (id && endsWith(*id, ".sw")) {
    isHardware_ = false;
  } else if (answer == true) {
    isHardware_ = true;
  } else if (id && endsWith(*id, ".rtvc")) {
    isHardware_ = true;
  } else {
    // Unknown counts as hardware: the session was made with hardware required.
    isHardware_ = !answer.has_value();
  }
}

VideoEncoderSession* VideoEncoder::ensureSession(int width, int height) {
  if (session_ && width_ == width && height_ == height) return session_.get();
  invalidate();
  if (width < smallestSide || height < smallestSide) return nullptr;
  auto session = makeSession(width, height);
  if (!session) return nullptr;
  if (ltr_) {
    ltrEnabled_ = session->ltrEnabled().value_or(false);
    if (!*ltrEnabled_) logLine("session without long-term references (recovery = key frames)");
  }
  session_ = std::move(session);
  width_ = width;
  height_ = height;
  sessionsCreated_ += 1;
  detectHardware(*session_);
  return session_.get();
}

std::optional<VideoPixelBuffer> VideoEncoder::makeInputBuffer(int width, int height) {
  auto* session = ensureSession(width, height);
  if (!session) return std::nullopt;
  auto buffer = session->makeBuffer();
  if (!buffer) return std::nullopt;
  tagColor(*buffer);
  return buffer;
}

VideoEncodeResult VideoEncoder::encodeFrame(const VideoPixelBuffer& picture, double time,
                                            bool forceKey, const VideoEncodeOptions& options,
                                            double timeout) {
  auto* session = ensureSession(picture.width, picture.height);
  if (!session) return VideoEncodeResult::failed();

  int64_t pts = presentationTime(time, lastPTS_);
  lastPTS_ = pts;
  auto box = std::make_shared<VideoOutputBox>();

  VideoFrameProperties properties;
  bool anyProperty = false;
  if (forceKey) properties.forceKeyFrame = anyProperty = true;
  if (ltrEnabled_ == true) {
    if (!options.acknowledgedTokens.empty()) {
      properties.acknowledgedTokens = options.acknowledgedTokens;
      anyProperty = true;
    }
    if (options.forceLTRRefresh && !forceKey) properties.forceLTRRefresh = anyProperty = true;
  }
  std::optional<VideoFrameProperties> passed;
  if (anyProperty) passed = std::move(properties);

  int width = picture.width;
  int height = picture.height;
  auto handler = [box, width, height](VideoSessionOutput output) {
    if (output.status != 0) return box->deliver(VideoEncodeResult::failed(), 0);
    if (!output.sample || output.dropped) return box->deliver(VideoEncodeResult::dropped(), 0);
    auto start = std::chrono::steady_clock::now();
    auto built = accessUnit(*output.sample);
    if (!built) return box->deliver(VideoEncodeResult::failed(), msSince(start));
    VideoAccessUnit unit{std::move(built->first), built->second, width, height,
                         output.sample->ltrToken};
    box->deliver(VideoEncodeResult::of(std::move(unit)), msSince(start));
  };

  auto submitStart = std::chrono::steady_clock::now();
  int status = session->encode(picture, pts, passed, handler);
  auto submitEnd = std::chrono::steady_clock::now();
  lastTiming_ = Timing{std::chrono::duration<double, std::milli>(submitEnd - submitStart).count(),
                       0, 0, false};
  if (status != 0) {
    logLine("encode failed (" + std::to_string(status) + "); rebuilding the session");
    invalidate();
    return VideoEncodeResult::failed();
  }

  auto value = box->take(outputWait);
  if (!value) {
    flushes_ += 1;
    lastTiming_.flushed = true;
    session->completeFrames(pts);
    value = box->take(std::chrono::duration<double>(std::max(timeout, 0.0)));
  }
  lastTiming_.waitMs = msSince(submitEnd);
  {
    std::lock_guard guard(box->lock);
    lastTiming_.packMs = box->pack;
  }

  if (!value) {
    logLine("produced no output for a frame (timeout); rebuilding the session");
    invalidate();
    return VideoEncodeResult::failed();
  }
  switch (value->kind) {
    case VideoEncodeResult::Kind::dropped:
      drops_ += 1;
      return *value;
    case VideoEncodeResult::Kind::failed:
      logLine("produced no output for a frame; rebuilding the session");
      invalidate();
      return *value;
    case VideoEncodeResult::Kind::unit:
      break;
  }
  return std::move(*value);
}

std::optional<VideoAccessUnit> VideoEncoder::encode(const VideoPixelBuffer& picture, double time,
                                                    bool forceKey, double timeout) {
  auto result = encodeFrame(picture, time, forceKey, {}, timeout);
  if (result.kind != VideoEncodeResult::Kind::unit) return std::nullopt;
  return std::move(result.unit);
}

}  // namespace kelo
