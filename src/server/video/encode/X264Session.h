#pragma once

#include "server/video/encode/SoftwareVideoSession.h"

#include <memory>

struct x264_t;

namespace kelo {

// An H.264 session on libx264, tuned for latency: no B-frames, no lookahead, sliced threads,
// so every picture comes back as one access unit from the same call. Constant bitrate with a
// one-second buffer, which a bitrate change reconfigures in place.
class X264Session : public SoftwareVideoSession {
 public:
  static constexpr const char* identifier = "x264.sw";

  // Opens the encoder; none when libx264 refuses the request.
  static std::unique_ptr<X264Session> open(const VideoSessionRequest& request);
  ~X264Session() override;

  int prepare() override { return 0; }
  void applyBitrate(int bitsPerSecond) override;
  int encode(const VideoPixelBuffer& picture, int64_t ptsMicros,
             const std::optional<VideoFrameProperties>& properties, Handler done) override;
  void invalidate() override;

 private:
  explicit X264Session(const VideoSessionRequest& request);

  x264_t* encoder_ = nullptr;
};

}  // namespace kelo
