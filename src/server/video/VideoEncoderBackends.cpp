#include "server/video/VideoEncoderBackends.h"

#include <mutex>

namespace kelo {

namespace {

std::mutex backendLock;
std::shared_ptr<VideoEncoderBackend>& slot() {
  static auto* backend = new std::shared_ptr<VideoEncoderBackend>();  // read by threads at exit
  return *backend;
}

}  // namespace

std::shared_ptr<VideoEncoderBackend> VideoEncoderBackends::current() {
  std::lock_guard guard(backendLock);
  return slot();
}

void VideoEncoderBackends::setCurrent(std::shared_ptr<VideoEncoderBackend> backend) {
  std::lock_guard guard(backendLock);
  slot() = std::move(backend);
}

bool VideoEncoderBackends::isAvailable(VideoCodec) { return current() != nullptr; }

}  // namespace kelo
