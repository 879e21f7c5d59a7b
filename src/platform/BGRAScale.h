#pragma once

#include "platform/BGRAPicture.h"

#include <cstddef>
#include <cstdint>

namespace kelo::platform {

// A picture of width × height redrawn from `pixels` (sourceWidth × sourceHeight BGRX, rows
// `stride` bytes apart) with a box filter when shrinking, bilinear when growing.
BGRAPicture scaleBGRA(const uint8_t* pixels, size_t stride, int sourceWidth, int sourceHeight, int width, int height);
BGRAPicture scaleBGRA(const BGRAPicture& source, int width, int height);
// The same into a picture of the target size made by the caller (every pixel is written).
void scaleBGRA(const uint8_t* pixels, size_t stride, int sourceWidth, int sourceHeight, BGRAPicture& into);

}  // namespace kelo::platform
