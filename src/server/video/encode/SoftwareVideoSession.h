#pragma once

#include "server/video/encode/I420Picture.h"
#include "server/video/encode/VideoBufferPool.h"
#include "server/video/encode/VideoEncoderBackend.h"

#include <string>
#include <vector>

namespace kelo {

// What the x264 and x265 sessions share: a BGRA pool for the picture source, the conversion to
// BT.709 4:2:0, and synchronous output (each picture's handler runs inside encode, so there is
// never anything to complete). Neither encoder offers long-term-reference acknowledgement.
class SoftwareVideoSession : public VideoEncoderSession {
 public:
  // `minimumSide`: the smallest width and height the encoder can code.
  SoftwareVideoSession(const VideoSessionRequest& request, std::string encoderID,
                       int minimumSide = 0);

  std::optional<bool> ltrEnabled() override { return false; }
  std::optional<std::string> encoderID() override { return encoderID_; }
  std::optional<bool> usingHardware() override { return false; }
  std::optional<VideoPixelBuffer> makeBuffer() override { return pool_.make(); }
  void completeFrames(std::optional<int64_t>) override {}

  // The encoder's kilobits per second for a bitrate in bit/s.
  static int kilobits(int bitsPerSecond);
  // A length-prefixed NAL unit from an encoder's headers, kept without its 4-byte length.
  void addParameterSet(const uint8_t* payload, size_t size);

 protected:
  // Converts the picture into `converted_`; false when the buffer does not hold the
  // session's size.
  bool convert(const VideoPixelBuffer& picture);

  VideoSessionRequest request_;
  I420Picture converted_;
  std::vector<std::string> parameterSets_;

 private:
  std::string encoderID_;
  VideoBufferPool pool_;
};

}  // namespace kelo
