#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kelo {

// A 32-bit BGRA picture. Buffers handed out by an encoder session come from its own pool, so
// a picture source can write straight into encoder memory.
struct VideoPixelBuffer {
  int width = 0;
  int height = 0;
  size_t bytesPerRow = 0;
  std::shared_ptr<std::vector<uint8_t>> pixels;
  // Colour primaries, transfer function and matrix are tagged BT.709.
  bool taggedBT709 = false;
};

}  // namespace kelo
