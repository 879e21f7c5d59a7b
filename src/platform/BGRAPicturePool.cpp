#include "platform/BGRAPicturePool.h"

#include <algorithm>
#include <atomic>

namespace kelo::platform {

BGRAPicture BGRAPicturePool::take(int width, int height) {
  if (width != width_ || height != height_) {
    buffers_.clear();
    width_ = width;
    height_ = height;
  }
  BGRAPicture picture;
  picture.width = width;
  picture.height = height;
  picture.bytesPerRow = static_cast<size_t>(std::max(width, 0)) * 4;
  for (const auto& buffer : buffers_) {
    // Only this pool hands out new references, so a count of one means every reader is done.
    if (buffer.use_count() == 1) {
      // Pairs with the release of the last reader's reference: its reads come before our writes.
      std::atomic_thread_fence(std::memory_order_acquire);
      picture.pixels = buffer;
      return picture;
    }
  }
  picture.pixels = std::make_shared<std::vector<uint8_t>>(picture.bytesPerRow * static_cast<size_t>(std::max(height, 0)));
  if (buffers_.size() < capacity_) buffers_.push_back(picture.pixels);
  return picture;
}

}  // namespace kelo::platform
