#pragma once

// Pre-made moving pictures for the benchmarks that publish their own to an external display,
// in the virtual desktop's colours: its wallpaper, and a block in the colour of a scene's
// motion, one step further in each picture.

#include "platform/BGRAPicture.h"

#include <cstdint>
#include <vector>

namespace kelo {

// Eight pictures of `width` by `height`; the block, `blockWidth` by `blockHeight`, moves 24
// pixels across and 9 down from one to the next.
inline std::vector<platform::BGRAPicture> blockPictures(int width, int height, int blockWidth, int blockHeight) {
  std::vector<platform::BGRAPicture> pictures;
  for (int i = 0; i < 8; ++i) {
    auto picture = platform::BGRAPicture::make(width, height);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const bool inBlock = x >= i * 24 && x < i * 24 + blockWidth && y >= i * 9 && y < i * 9 + blockHeight;
        uint8_t* p = picture.row(y) + x * 4;
        p[0] = inBlock ? 0x50 : 0x5F;
        p[1] = inBlock ? 0xA0 : 0x3A;
        p[2] = inBlock ? 0x30 : 0x1E;
        p[3] = 255;
      }
    }
    pictures.push_back(picture);
  }
  return pictures;
}

}  // namespace kelo
