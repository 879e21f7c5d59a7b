#pragma once

#include "server/video/encode/VideoAccessUnit.h"
#include "server/video/encode/VideoCodec.h"
#include "server/video/encode/VideoPixelBuffer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelo {

// The seam between VideoEncoder's bookkeeping and a real encoder library. A backend makes
// low-latency sessions for one codec and size; a session takes one picture at a time and
// reports each picture's outcome through a per-picture handler, possibly later and on
// another thread. Output is length-prefixed NAL units with the parameter sets kept apart;
// VideoEncoder turns that into Annex B.

// What a session must be: real time, no frame reordering (output order is input order), a
// key frame at least every 60 s, the given average bitrate limited to 1.5 times that rate
// over any one second, long-term references only when `ltr` is set.
struct VideoSessionRequest {
  VideoCodec codec = VideoCodec::h264;
  int width = 0;
  int height = 0;
  int bitrate = 0;  // bit/s
  int frameRate = 0;
  bool ltr = false;

  bool operator==(const VideoSessionRequest&) const = default;
};

struct VideoFrameProperties {
  bool forceKeyFrame = false;
  std::vector<std::shared_ptr<VideoLTRToken>> acknowledgedTokens;
  bool forceLTRRefresh = false;
};

struct VideoParameterSets {
  std::vector<std::string> sets;  // in order, each without a start code
  int nalLength = 4;              // bytes of each NAL unit's length field
};

// One encoded picture as a session hands it over.
struct VideoEncodedSample {
  std::optional<std::string> data;  // length-prefixed NAL units; none: no data buffer
  // The parameter sets of the sample's format; none when there is no format or they cannot
  // be read (the unit is then unusable, key or not).
  std::optional<VideoParameterSets> format;
  // The sample's "not a sync sample" attachment when it is a Boolean; none counts as key.
  std::optional<bool> notSync;
  // The token the encoder wants acknowledged for this unit, if any.
  std::shared_ptr<VideoLTRToken> ltrToken;
};

struct VideoSessionOutput {
  int status = 0;        // non-zero: the encoder failed on this picture
  bool dropped = false;  // the encoder chose to drop the picture
  std::optional<VideoEncodedSample> sample;
};

class VideoEncoderSession {
 public:
  using Handler = std::function<void(VideoSessionOutput)>;

  virtual ~VideoEncoderSession() = default;

  // Called once after creation; a non-zero status discards the session.
  virtual int prepare() = 0;
  // Sets the average bitrate and the one-second data-rate limit of 1.5 times it.
  virtual void applyBitrate(int bitsPerSecond) = 0;
  // Whether long-term references are on; none when that cannot be read.
  virtual std::optional<bool> ltrEnabled() = 0;
  virtual std::optional<std::string> encoderID() = 0;
  // Whether the session runs on a hardware encoder; none when the session cannot say.
  virtual std::optional<bool> usingHardware() = 0;
  // A picture from the session's own pool; none without a pool or when it is exhausted.
  virtual std::optional<VideoPixelBuffer> makeBuffer() = 0;
  // Submits one picture (presentation time in microseconds); `done` is called exactly once
  // when the status is 0, never otherwise.
  virtual int encode(const VideoPixelBuffer& picture, int64_t ptsMicros,
                     const std::optional<VideoFrameProperties>& properties, Handler done) = 0;
  // Returns once every picture up to `ptsMicros` (all when none) has reached its handler.
  virtual void completeFrames(std::optional<int64_t> ptsMicros) = 0;
  virtual void invalidate() = 0;
};

struct VideoEncoderListEntry {
  std::string encoderID;
  std::optional<bool> isHardwareAccelerated;
};

class VideoEncoderBackend {
 public:
  struct Created {
    int status = 0;
    std::unique_ptr<VideoEncoderSession> session;
  };

  virtual ~VideoEncoderBackend() = default;
  // The session starts at the request's bitrate; status non-zero or no session: none.
  virtual Created createSession(const VideoSessionRequest& request) = 0;
  // The encoders this machine offers; none when the list cannot be read.
  virtual std::optional<std::vector<VideoEncoderListEntry>> encoderList() = 0;
};

}  // namespace kelo
