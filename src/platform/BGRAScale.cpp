#include "platform/BGRAScale.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kelo::platform {

namespace {

BGRAPicture halve(const BGRAPicture& source) {
  BGRAPicture out = BGRAPicture::make(std::max(1, source.width / 2), std::max(1, source.height / 2));
  for (int y = 0; y < out.height; ++y) {
    const uint8_t* a = source.row(std::min(source.height - 1, 2 * y));
    const uint8_t* b = source.row(std::min(source.height - 1, 2 * y + 1));
    uint8_t* dst = out.row(y);
    for (int x = 0; x < out.width; ++x, a += 8, b += 8, dst += 4) {
      for (int c = 0; c < 4; ++c) dst[c] = static_cast<uint8_t>((a[c] + a[c + 4] + b[c] + b[c + 4] + 2) >> 2);
    }
  }
  return out;
}

}  // namespace

BGRAPicture scaleBGRA(const BGRAPicture& input, int width, int height) {
  if (!input.valid() || width <= 0 || height <= 0) return input;
  BGRAPicture source = input;
  while (source.width >= 2 * width && source.height >= 2 * height && source.width >= 2 && source.height >= 2) {
    source = halve(source);
  }
  BGRAPicture out = BGRAPicture::make(width, height);
  if (source.width == width && source.height == height) {
    for (int y = 0; y < height; ++y) std::memcpy(out.row(y), source.row(y), static_cast<size_t>(width) * 4);
    return out;
  }
  // Fixed point with 8 fraction bits; sample centres line up as in any area-preserving scaler.
  std::vector<int> x0(static_cast<size_t>(width)), fx(static_cast<size_t>(width));
  for (int x = 0; x < width; ++x) {
    double sx = (x + 0.5) * source.width / width - 0.5;
    sx = std::clamp(sx, 0.0, static_cast<double>(source.width - 1));
    int base = std::min(static_cast<int>(sx), source.width - 2 < 0 ? 0 : source.width - 2);
    x0[static_cast<size_t>(x)] = base * 4;
    fx[static_cast<size_t>(x)] = source.width < 2 ? 0 : static_cast<int>((sx - base) * 256 + 0.5);
  }
  const int nextX = source.width < 2 ? 0 : 4;
  for (int y = 0; y < height; ++y) {
    double sy = std::clamp((y + 0.5) * source.height / height - 0.5, 0.0, static_cast<double>(source.height - 1));
    int row = std::min(static_cast<int>(sy), std::max(0, source.height - 2));
    int wy = source.height < 2 ? 0 : static_cast<int>((sy - row) * 256 + 0.5);
    const uint8_t* top = source.row(row);
    const uint8_t* bottom = source.row(std::min(source.height - 1, row + 1));
    uint8_t* dst = out.row(y);
    for (int x = 0; x < width; ++x, dst += 4) {
      const int o = x0[static_cast<size_t>(x)], wx = fx[static_cast<size_t>(x)];
      for (int c = 0; c < 3; ++c) {
        int t = top[o + c] * (256 - wx) + top[o + nextX + c] * wx;
        int b = bottom[o + c] * (256 - wx) + bottom[o + nextX + c] * wx;
        dst[c] = static_cast<uint8_t>((t * (256 - wy) + b * wy + (1 << 15)) >> 16);
      }
      dst[3] = 0xFF;
    }
  }
  return out;
}

}  // namespace kelo::platform
