#pragma once

#include "server/video/encode/VideoEncoderBackend.h"

#include <memory>

namespace kelo {

// The encoders of this machine: libx264 for H.264 and libx265 for HEVC. There is no hardware
// encoder to offer, so every session reports an identifier ending in ".sw".
class SoftwareVideoEncoderBackend : public VideoEncoderBackend {
 public:
  // The one backend every stream and measurement of the process uses.
  static std::shared_ptr<VideoEncoderBackend> shared();

  Created createSession(const VideoSessionRequest& request) override;
  std::optional<std::vector<VideoEncoderListEntry>> encoderList() override;
};

}  // namespace kelo
