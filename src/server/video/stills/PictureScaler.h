#pragma once

#include <cstddef>
#include <cstdint>

namespace kelo {

// Bilinear scaling of 32-bit pictures (four bytes a pixel, rows top to bottom) from one size
// to another; a picture of the same size is copied.
struct PictureScaler {
  struct View {
    const uint8_t* pixels;
    int width;
    int height;
    size_t bytesPerRow;
  };
  struct Target {
    uint8_t* pixels;
    int width;
    int height;
    size_t bytesPerRow;
  };
  static void scale(const View& from, const Target& into);
};

}  // namespace kelo
