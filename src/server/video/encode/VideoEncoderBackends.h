#pragma once

#include "server/video/encode/VideoCodec.h"
#include "server/video/encode/VideoEncoderBackend.h"

#include <memory>

namespace kelo {

// The encoder library the service's streams use: the software backend with its measured
// answers, unless a test put its own backend in place (which then encodes every codec and
// never prefers pictures above 1080p).
namespace VideoEncoderBackends {

std::shared_ptr<VideoEncoderBackend> current();
// Null goes back to the software backend.
void setCurrent(std::shared_ptr<VideoEncoderBackend> backend);
bool isAvailable(VideoCodec codec);
// The measured answer; false while the measurement has not answered yet, so that a stream's
// set-up never waits for the encoders being measured.
bool prefersAbove1080p(VideoCodec codec);

}  // namespace VideoEncoderBackends

}  // namespace kelo
