#include "server/video/encode/VideoEncoderBackends.h"

#include "server/video/encode/SoftwareVideoEncoderBackend.h"
#include "server/video/encode/VideoEncoderCalibration.h"

#include <mutex>

namespace kelo {

namespace {

std::mutex backendLock;
std::shared_ptr<VideoEncoderBackend>& replacement() {
  static auto* backend = new std::shared_ptr<VideoEncoderBackend>();  // read by threads at exit
  return *backend;
}

std::shared_ptr<VideoEncoderBackend> replaced() {
  std::lock_guard guard(backendLock);
  return replacement();
}

}  // namespace

std::shared_ptr<VideoEncoderBackend> VideoEncoderBackends::current() {
  if (auto backend = replaced()) return backend;
  return SoftwareVideoEncoderBackend::shared();
}

void VideoEncoderBackends::setCurrent(std::shared_ptr<VideoEncoderBackend> backend) {
  std::lock_guard guard(backendLock);
  replacement() = std::move(backend);
}

bool VideoEncoderBackends::isAvailable(VideoCodec codec) {
  if (replaced()) return true;
  return VideoEncoderCalibration::shared().isAvailable(codec);
}

bool VideoEncoderBackends::prefersAbove1080p(VideoCodec codec) {
  if (replaced()) return false;
  return VideoEncoderCalibration::shared().knownPrefersAbove1080p(codec).value_or(false);
}

}  // namespace kelo
