#pragma once

#include "server/video/VideoCodec.h"
#include "server/video/VideoEncoderBackend.h"

#include <memory>

namespace kelo {

// The encoder library the service's streams use. The service installs its backend at start;
// tests install a scripted one. Without a backend no codec is available.
namespace VideoEncoderBackends {

std::shared_ptr<VideoEncoderBackend> current();
void setCurrent(std::shared_ptr<VideoEncoderBackend> backend);
// Whether a stream of `codec` can be encoded here.
bool isAvailable(VideoCodec codec);

}  // namespace VideoEncoderBackends

}  // namespace kelo
