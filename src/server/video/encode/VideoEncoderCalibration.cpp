#include "server/video/encode/VideoEncoderCalibration.h"

#include "base/Log.h"
#include "base/system/Memory.h"
#include "server/video/encode/EncoderCalibrationChild.h"
#include "server/video/encode/SoftwareVideoEncoderBackend.h"
#include "server/video/encode/VideoEncoder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

namespace kelo {

namespace {

constexpr int probeWidth = 640;
constexpr int probeHeight = 360;
constexpr uint8_t probeFill = 0x40;
constexpr int probeBitrate = 1'000'000;
constexpr int calibrationBitrate = 2'500'000;
constexpr int frameRate = 30;
constexpr double timeout = 0.5;
// Just below and just above the area of 1920 x 1080.
constexpr int smallWidth = 1600, smallHeight = 1000;
constexpr int largeWidth = 1824, largeHeight = 1144;
constexpr int calibrationPictures = 9;
constexpr int warmUpPictures = 3;

constexpr int bands = 7;
constexpr int bandRows = 18;
constexpr int patternRows = bands * bandRows;
constexpr uint32_t lightGrey = 0xFFF2F2F4;
constexpr uint32_t darkGrey = 0xFF202020;

std::string tri(std::optional<bool> value) {
  if (!value) return "?";
  return *value ? "true" : "false";
}

std::string oneDecimal(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", ms);
  return text;
}

}  // namespace

VideoEncoderCalibration::VideoEncoderCalibration(std::shared_ptr<VideoEncoderBackend> backend,
                                                 const Clock& clock)
    : backend_(std::move(backend)), clock_(clock) {}

std::shared_ptr<VideoEncoderCalibration> VideoEncoderCalibration::make(
    std::shared_ptr<VideoEncoderBackend> backend, const Clock& clock) {
  return std::shared_ptr<VideoEncoderCalibration>(
      new VideoEncoderCalibration(std::move(backend), clock));
}

VideoEncoderCalibration& VideoEncoderCalibration::shared() {
  // Never destroyed: the background thread may still be measuring at exit.
  static auto* calibration = new std::shared_ptr<VideoEncoderCalibration>(
      make(SoftwareVideoEncoderBackend::shared()));
  return **calibration;
}

std::optional<bool> VideoEncoderCalibration::known(std::mutex& lock, const std::map<VideoCodec, bool>& answers,
                                                   VideoCodec codec) {
  std::lock_guard guard(lock);
  if (auto it = answers.find(codec); it != answers.end()) return it->second;
  return std::nullopt;
}

bool VideoEncoderCalibration::isAvailable(VideoCodec codec) {
  if (auto answer = known(answersLock_, probed_, codec)) return *answer;
  std::lock_guard guard(probeLock_);
  if (auto answer = known(answersLock_, probed_, codec)) return *answer;
  return record(probed_, codec, probe(codec));
}

VideoEncoderCalibration::Measured VideoEncoderCalibration::probe(VideoCodec codec) {
  bool available = false;
  VideoEncoder encoder(backend_, codec, probeBitrate, frameRate);
  if (auto buffer = encoder.makeInputBuffer(probeWidth, probeHeight)) {
    if (buffer->pixels) {
      size_t bytes = std::min(buffer->pixels->size(), buffer->bytesPerRow * probeHeight);
      std::memset(buffer->pixels->data(), probeFill, bytes);
    }
    auto result = encoder.encodeFrame(*buffer, 0, true, {}, timeout);
    available = result.kind == VideoEncodeResult::Kind::unit && result.unit && result.unit->isKey;
  }
  return {available, "video: " + rawValue(codec) + (available ? " available" : " unavailable") + " (encoder " +
                         encoder.encoderID().value_or("?") + ", hardware " + tri(encoder.isHardware()) + ")"};
}

bool VideoEncoderCalibration::record(std::map<VideoCodec, bool>& answers, VideoCodec codec, const Measured& measured) {
  std::lock_guard guard(answersLock_);
  auto [it, fresh] = answers.emplace(codec, measured.answer);
  if (fresh && !measured.line.empty()) log(measured.line);
  return it->second;
}

bool VideoEncoderCalibration::adopt(Question question, VideoCodec codec, const Measured& measured) {
  return record(question == Question::available ? probed_ : calibrated_, codec, measured);
}

std::optional<double> VideoEncoderCalibration::median(VideoCodec codec, int width, int height) {
  VideoEncoder encoder(backend_, codec, calibrationBitrate, frameRate);
  // Encoding is synchronous, so one picture serves every round: each refill moves its pattern.
  auto buffer = encoder.makeInputBuffer(width, height);
  if (!buffer) return std::nullopt;
  std::vector<double> kept;
  for (int i = 0; i < calibrationPictures; ++i) {
    fillCalibrationPicture(*buffer, 12 * i);
    double start = clock_.now();
    auto result = encoder.encodeFrame(*buffer, i / double(frameRate), false, {}, timeout);
    double elapsedMs = (clock_.now() - start) * 1000;
    if (i >= warmUpPictures && result.kind == VideoEncodeResult::Kind::unit) kept.push_back(elapsedMs);
  }
  return upperMedian(std::move(kept));
}

std::optional<bool> VideoEncoderCalibration::knownPrefersAbove1080p(VideoCodec codec) {
  return known(answersLock_, calibrated_, codec);
}

bool VideoEncoderCalibration::prefersAbove1080p(VideoCodec codec) {
  if (auto answer = known(answersLock_, calibrated_, codec)) return *answer;
  std::lock_guard guard(calibrationLock_);
  if (auto answer = known(answersLock_, calibrated_, codec)) return *answer;
  return record(calibrated_, codec, calibration(codec));
}

VideoEncoderCalibration::Measured VideoEncoderCalibration::calibration(VideoCodec codec) {
  auto a = median(codec, smallWidth, smallHeight);
  if (!a) return {false, ""};
  auto b = median(codec, largeWidth, largeHeight);
  if (!b) return {false, ""};
  const bool answer = prefersLarger(*a, *b);
  return {answer, "video: " + rawValue(codec) + " encode 1600x1000 " + oneDecimal(*a) + " ms, 1824x1144 " +
                      oneDecimal(*b) + " ms" + (answer ? ": streams use pictures above 1080p's area" : "")};
}

void VideoEncoderCalibration::calibrate(const std::set<VideoCodec>& codecs) {
  for (VideoCodec codec : allVideoCodecs) {
    if (codecs.count(codec) && isAvailable(codec)) prefersAbove1080p(codec);
  }
  // The throw-away encoders' picture buffers are gone; without this their pages stay with the
  // allocator's arena of this thread. The encoders' code and that of the service's start go too.
  Memory::returnFreed();
  Memory::releaseCodePages();
}

void VideoEncoderCalibration::calibrateInBackground(std::set<VideoCodec> codecs) {
  std::thread([self = shared_from_this(), codecs = std::move(codecs)] { self->calibrate(codecs); }).detach();
}

void VideoEncoderCalibration::calibrateInChild(std::string program, std::set<VideoCodec> codecs) {
  std::thread([self = shared_from_this(), program = std::move(program), codecs = std::move(codecs)] {
    if (EncoderCalibrationChild::measure(program, *self, codecs)) {
      // The last of the service's start: the code it ran once need not stay resident.
      Memory::releaseCodePages();
      return;
    }
    log("video: the measuring process gave no full answer; measuring here");
    self->calibrate(codecs);
  }).detach();
}

bool VideoEncoderCalibration::prefersLarger(double smallerMs, double largerMs) {
  return largerMs < 0.8 * smallerMs;
}

std::optional<double> VideoEncoderCalibration::upperMedian(std::vector<double> samples) {
  if (samples.size() < 3) return std::nullopt;
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

void VideoEncoderCalibration::fillCalibrationPicture(VideoPixelBuffer& buffer, int shift) {
  if (!buffer.pixels || buffer.width <= 0 || buffer.height <= 0) return;
  int width = buffer.width;
  size_t rowBytes = static_cast<size_t>(width) * 4;
  if (buffer.bytesPerRow < rowBytes ||
      buffer.pixels->size() < buffer.bytesPerRow * static_cast<size_t>(buffer.height - 1) + rowBytes)
    return;

  std::vector<uint32_t> pattern(static_cast<size_t>(patternRows) * width, lightGrey);
  if (width > 52) {
    for (uint32_t band = 0; band < bands; ++band) {
      for (uint32_t r = 4; r <= 13; ++r) {
        uint32_t* row = pattern.data() + (band * bandRows + r) * static_cast<size_t>(width);
        for (int x = 12; x <= width - 41; ++x) {
          uint32_t h = (static_cast<uint32_t>(x / 3) * 0x9E3779B1u) ^ (band * 40503u ^ r * 97u);
          if (h % 5 < 2) row[x] = darkGrey;
        }
      }
    }
  }
  // Rows are written as little-endian 32-bit values: bytes B, G, R, A.
  int offset = ((shift % patternRows) + patternRows) % patternRows;
  for (int y = 0; y < buffer.height; ++y) {
    const uint32_t* source = pattern.data() + static_cast<size_t>((y + offset) % patternRows) * width;
    uint8_t* target = buffer.pixels->data() + static_cast<size_t>(y) * buffer.bytesPerRow;
    for (int x = 0; x < width; ++x) {
      uint32_t value = source[x];
      target[4 * x] = static_cast<uint8_t>(value);
      target[4 * x + 1] = static_cast<uint8_t>(value >> 8);
      target[4 * x + 2] = static_cast<uint8_t>(value >> 16);
      target[4 * x + 3] = static_cast<uint8_t>(value >> 24);
    }
  }
}

}  // namespace kelo
