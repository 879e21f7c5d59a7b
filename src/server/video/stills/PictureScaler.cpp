#include "server/video/stills/PictureScaler.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kelo {

void PictureScaler::scale(const View& from, const Target& into) {
  if (from.width <= 0 || from.height <= 0 || into.width <= 0 || into.height <= 0) return;
  if (from.width == into.width && from.height == into.height) {
    const size_t row = static_cast<size_t>(into.width) * 4;
    for (int y = 0; y < into.height; ++y) {
      std::memcpy(into.pixels + into.bytesPerRow * y, from.pixels + from.bytesPerRow * y, row);
    }
    return;
  }
  // Source positions of pixel centres, in 1/256ths, with the two neighbours and the weight.
  struct Tap {
    int a, b, weight;
  };
  auto taps = [](int fromSize, int intoSize) {
    std::vector<Tap> out(intoSize);
    const double ratio = static_cast<double>(fromSize) / intoSize;
    for (int i = 0; i < intoSize; ++i) {
      double at = std::max(0.0, (i + 0.5) * ratio - 0.5);
      int a = std::min(static_cast<int>(at), fromSize - 1);
      int b = std::min(a + 1, fromSize - 1);
      out[i] = {a, b, static_cast<int>((at - a) * 256)};
    }
    return out;
  };
  const auto xs = taps(from.width, into.width);
  const auto ys = taps(from.height, into.height);
  for (int y = 0; y < into.height; ++y) {
    const uint8_t* top = from.pixels + from.bytesPerRow * ys[y].a;
    const uint8_t* bottom = from.pixels + from.bytesPerRow * ys[y].b;
    const int wy = ys[y].weight;
    uint8_t* out = into.pixels + into.bytesPerRow * y;
    for (int x = 0; x < into.width; ++x) {
      const int wx = xs[x].weight;
      const uint8_t* p00 = top + xs[x].a * 4;
      const uint8_t* p01 = top + xs[x].b * 4;
      const uint8_t* p10 = bottom + xs[x].a * 4;
      const uint8_t* p11 = bottom + xs[x].b * 4;
      for (int c = 0; c < 4; ++c) {
        int upper = p00[c] * (256 - wx) + p01[c] * wx;
        int lower = p10[c] * (256 - wx) + p11[c] * wx;
        out[x * 4 + c] = static_cast<uint8_t>((upper * (256 - wy) + lower * wy + (1 << 15)) >> 16);
      }
    }
  }
}

}  // namespace kelo
