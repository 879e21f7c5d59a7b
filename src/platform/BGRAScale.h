#pragma once

#include "platform/BGRAPicture.h"

namespace kelo::platform {

// `source` redrawn at width × height: halved with a 2 × 2 box while it is at least twice too
// large, then bilinear. Rows of `source` may be padded (bytesPerRow).
BGRAPicture scaleBGRA(const BGRAPicture& source, int width, int height);

}  // namespace kelo::platform
