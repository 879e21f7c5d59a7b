#pragma once

#include "server/video/encode/VideoPixelBuffer.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace kelo {

// BGRA pictures of one size, reused once every holder has let go, so that a stream does not
// allocate and clear a whole picture for every frame.
class VideoBufferPool {
 public:
  VideoBufferPool(int width, int height, size_t capacity);

  // A free picture, or a new one while the pool is below its capacity; none when all are held.
  std::optional<VideoPixelBuffer> make();

  // Rows start on 64-byte boundaries.
  static size_t bytesPerRow(int width);

 private:
  int width_;
  int height_;
  size_t capacity_;
  std::vector<std::shared_ptr<std::vector<uint8_t>>> buffers_;
};

}  // namespace kelo
