#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kelo::platform {

// A 32-bit picture, bytes B, G, R, X per pixel, rows top to bottom. The fourth byte is not
// alpha (X11 leaves it undefined). Held by reference: copies share the pixels.
struct BGRAPicture {
  int width = 0;
  int height = 0;
  size_t bytesPerRow = 0;
  std::shared_ptr<std::vector<uint8_t>> pixels;

  static BGRAPicture make(int width, int height) {
    BGRAPicture picture;
    picture.width = width;
    picture.height = height;
    picture.bytesPerRow = static_cast<size_t>(width) * 4;
    picture.pixels = std::make_shared<std::vector<uint8_t>>(picture.bytesPerRow * static_cast<size_t>(height));
    return picture;
  }
  bool valid() const {
    return width > 0 && height > 0 && pixels && pixels->size() >= bytesPerRow * static_cast<size_t>(height);
  }
  uint8_t* row(int y) { return pixels->data() + bytesPerRow * static_cast<size_t>(y); }
  const uint8_t* row(int y) const { return pixels->data() + bytesPerRow * static_cast<size_t>(y); }
};

}  // namespace kelo::platform
