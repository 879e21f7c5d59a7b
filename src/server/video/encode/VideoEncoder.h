#pragma once

#include "server/video/encode/VideoAccessUnit.h"
#include "server/video/encode/VideoCodec.h"
#include "server/video/encode/VideoEncoderBackend.h"
#include "server/video/encode/VideoPixelBuffer.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelo {

// Turns one BGRA picture at a time into one Annex B access unit, synchronously, over a
// backend session that is made lazily and rebuilt on a new size or a failure. One per
// stream; driven by one thread at a time.
class VideoEncoder {
 public:
  struct Timing {
    double submitMs = 0;  // inside the submit call
    double waitMs = 0;    // from the end of the submit call until the result was taken
    double packMs = 0;    // the output handler building the access unit
    bool flushed = false;
  };

  VideoEncoder(std::shared_ptr<VideoEncoderBackend> backend, VideoCodec codec, int bitrate,
               int expectedFrameRate);
  ~VideoEncoder();
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  // Every caller passes a timeout of 0.5 s for the wait after a flush.
  VideoEncodeResult encodeFrame(const VideoPixelBuffer& picture, double time, bool forceKey,
                                const VideoEncodeOptions& options = {}, double timeout = 0.5);
  std::optional<VideoAccessUnit> encode(const VideoPixelBuffer& picture, double time,
                                        bool forceKey, double timeout = 0.5);
  std::optional<VideoPixelBuffer> makeInputBuffer(int width, int height);
  void setBitrate(int bitsPerSecond);
  void invalidate();
  // Asks for long-term references in sessions made from now on.
  void setLTR(bool wanted) { ltr_ = wanted; }

  VideoCodec codec() const { return codec_; }
  std::optional<bool> isHardware() const { return isHardware_; }
  const std::optional<std::string>& encoderID() const { return encoderID_; }
  int bitrate() const { return bitrate_; }
  int expectedFrameRate() const { return expectedFrameRate_; }
  bool ltr() const { return ltr_; }
  std::optional<bool> ltrEnabled() const { return ltrEnabled_; }
  int sessionsCreated() const { return sessionsCreated_; }
  int flushes() const { return flushes_; }
  int drops() const { return drops_; }
  const Timing& lastTiming() const { return lastTiming_; }
  std::pair<int, int> size() const { return {width_, height_}; }

  // Below 50,001 bit/s the encoder is given 50,000.
  static int flooredBitrate(int bitsPerSecond);
  // Presentation times rise strictly within a session: a time not after the last one becomes
  // the last one plus a microsecond.
  static int64_t presentationTime(double time, std::optional<int64_t> lastPTS);
  static void tagColor(VideoPixelBuffer& buffer) { buffer.taggedBT709 = true; }

  // Length-prefixed NAL units (1, 2 or 4 length bytes) to Annex B, parameter sets first;
  // nothing on a malformed input.
  static std::optional<std::string> annexB(std::string_view input, int nalLengthSize,
                                           const std::vector<std::string>& parameterSets);
  // The NAL units of an Annex B byte stream (3- or 4-byte start codes), empty ones skipped.
  static std::vector<std::string> nalUnits(std::string_view bytes);
  // The Annex B bytes and key flag of a session's sample; nothing when it is unusable.
  static std::optional<std::pair<std::string, bool>> accessUnit(const VideoEncodedSample& sample);

 private:
  VideoEncoderSession* ensureSession(int width, int height);
  std::unique_ptr<VideoEncoderSession> makeSession(int width, int height);
  void detectHardware(VideoEncoderSession& session);
  void logLine(const std::string& text) const;

  std::shared_ptr<VideoEncoderBackend> backend_;
  VideoCodec codec_;
  std::optional<bool> isHardware_;
  std::optional<std::string> encoderID_;
  int bitrate_;
  int expectedFrameRate_;
  bool ltr_ = false;
  std::optional<bool> ltrEnabled_;
  int sessionsCreated_ = 0;
  int flushes_ = 0;
  int drops_ = 0;
  Timing lastTiming_;
  std::unique_ptr<VideoEncoderSession> session_;
  int width_ = 0;
  int height_ = 0;
  std::optional<int64_t> lastPTS_;
};

}  // namespace kelo
