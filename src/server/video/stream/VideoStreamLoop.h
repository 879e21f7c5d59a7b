#pragma once

#include "base/async/Clock.h"
#include "server/video/encode/VideoEncoderBackend.h"
#include "server/video/capture/VideoPictureSource.h"
#include "server/video/stream/VideoStreamOptions.h"
#include "server/video/stream/VideoStreamSink.h"

#include <functional>
#include <memory>

namespace kelo {

// What the loop runs on. Each missing member is the process's own: the real clock, a strict
// sleep on it and the installed encoder backend.
struct VideoStreamRuntime {
  Clock* clock = nullptr;
  std::function<void(double seconds)> sleep;
  std::shared_ptr<VideoEncoderBackend> backend;
};

namespace Router {

// The one capture-encode-send loop of every video stream: runs on the calling thread until the
// sink closes, a write fails, the source ends or the encoder keeps failing. Never throws. A
// sink that also is a VideoStreamPacing paces the stream itself; otherwise a stream id gives
// the stream an acknowledgement-driven flow.
void videoStreamLoop(VideoPictureSource& source, VideoStreamSink& sink, const VideoStreamOptions& options,
                     const VideoStreamRuntime& runtime = {});

}  // namespace Router

}  // namespace kelo
