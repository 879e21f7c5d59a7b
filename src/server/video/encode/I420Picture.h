#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelo {

// A planar 4:2:0 picture in BT.709 limited range, the form both software encoders take. 4:2:0
// cannot code an odd width or height, so the planes are one pixel larger in such a dimension;
// an encoder that needs a larger smallest picture asks for a minimum side. The last column and
// row of the source are repeated into any pad.
class I420Picture {
 public:
  I420Picture() = default;
  I420Picture(int width, int height, int minimumSide = 0);

  // The size of the picture that was given, and the even size the planes hold.
  int width() const { return width_; }
  int height() const { return height_; }
  int codedWidth() const { return codedWidth_; }
  int codedHeight() const { return codedHeight_; }

  uint8_t* plane(int index) { return planes_[index].data(); }
  const uint8_t* plane(int index) const { return planes_[index].data(); }
  int stride(int index) const { return index == 0 ? codedWidth_ : codedWidth_ / 2; }

  // Converts a BGRA picture of this picture's size. The fourth byte of each pixel is ignored:
  // X11 leaves it as padding, not alpha.
  void fill(const uint8_t* bgra, size_t bytesPerRow);

  // The same conversion without any vector path, for checking the fast one.
  void fillPortable(const uint8_t* bgra, size_t bytesPerRow);

 private:
  int width_ = 0;
  int height_ = 0;
  int codedWidth_ = 0;
  int codedHeight_ = 0;
  std::vector<uint8_t> planes_[3];
};

}  // namespace kelo
