#include "platform/BGRAScale.h"

#include <libyuv/scale_argb.h>

#include <cstring>

namespace kelo::platform {

BGRAPicture scaleBGRA(const uint8_t* pixels, size_t stride, int sourceWidth, int sourceHeight, int width, int height) {
  BGRAPicture out = BGRAPicture::make(width, height);
  scaleBGRA(pixels, stride, sourceWidth, sourceHeight, out);
  return out;
}

void scaleBGRA(const uint8_t* pixels, size_t stride, int sourceWidth, int sourceHeight, BGRAPicture& into) {
  const int width = into.width, height = into.height;
  if (sourceWidth == width && sourceHeight == height) {
    for (int y = 0; y < height; ++y) {
      std::memcpy(into.row(y), pixels + stride * static_cast<size_t>(y), static_cast<size_t>(width) * 4);
    }
    return;
  }
  // libyuv's ARGB is B, G, R, A in memory, our byte order; the pad byte is carried along.
  libyuv::ARGBScale(pixels, static_cast<int>(stride), sourceWidth, sourceHeight, into.pixels->data(),
                    static_cast<int>(into.bytesPerRow), width, height,
                    width < sourceWidth ? libyuv::kFilterBox : libyuv::kFilterBilinear);
}

BGRAPicture scaleBGRA(const BGRAPicture& source, int width, int height) {
  if (!source.valid() || width <= 0 || height <= 0) return source;
  return scaleBGRA(source.pixels->data(), source.bytesPerRow, source.width, source.height, width, height);
}

}  // namespace kelo::platform
