#include "server/video/encode/VideoBufferPool.h"

namespace kelo {

VideoBufferPool::VideoBufferPool(int width, int height, size_t capacity)
    : width_(width), height_(height), capacity_(capacity) {}

size_t VideoBufferPool::bytesPerRow(int width) {
  return (static_cast<size_t>(width) * 4 + 63) & ~size_t{63};
}

std::optional<VideoPixelBuffer> VideoBufferPool::make() {
  size_t stride = bytesPerRow(width_);
  std::shared_ptr<std::vector<uint8_t>> chosen;
  // Only the pool can hand out a new reference, so a count of one means nobody else holds it.
  for (auto& buffer : buffers_) {
    if (buffer.use_count() == 1) {
      chosen = buffer;
      break;
    }
  }
  if (!chosen) {
    if (buffers_.size() >= capacity_) return std::nullopt;
    chosen = std::make_shared<std::vector<uint8_t>>(stride * static_cast<size_t>(height_));
    buffers_.push_back(chosen);
  }
  return VideoPixelBuffer{width_, height_, stride, std::move(chosen), false};
}

}  // namespace kelo
