#pragma once

#include "platform/BGRAPicture.h"

#include <optional>
#include <string>

namespace kelo {

// The JPEG file of a picture at `quality` percent (callers pass 10...95); none when encoding
// fails.
std::optional<std::string> encodeJPEG(const platform::BGRAPicture& picture, int quality);

}  // namespace kelo
