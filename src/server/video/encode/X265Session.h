#pragma once

#include "server/video/encode/SoftwareVideoSession.h"

#include <memory>

struct x265_encoder;
struct x265_param;

namespace kelo {

// An HEVC session on libx265, tuned for latency: no B-frames, no lookahead, one frame thread,
// closed GOPs so that every key picture is an IDR. libx265 does not take a new rate in a
// running encoder, so a bitrate change reopens it before the next picture, which then starts
// with new parameter sets and a key picture.
class X265Session : public SoftwareVideoSession {
 public:
  static constexpr const char* identifier = "x265.sw";

  // Opens the encoder; none when libx265 refuses the request.
  static std::unique_ptr<X265Session> open(const VideoSessionRequest& request);
  ~X265Session() override;

  int prepare() override { return 0; }
  void applyBitrate(int bitsPerSecond) override;
  int encode(const VideoPixelBuffer& picture, int64_t ptsMicros,
             const std::optional<VideoFrameProperties>& properties, Handler done) override;
  void invalidate() override;

 private:
  explicit X265Session(const VideoSessionRequest& request);
  bool start();
  void close();

  x265_param* param_ = nullptr;
  x265_encoder* encoder_ = nullptr;
  bool reopen_ = false;
};

}  // namespace kelo
