#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelo {

// A PNG file of 8-bit RGBA pixels with straight (not premultiplied) alpha, rows top to
// bottom, `width` * 4 bytes each. Nothing when the sizes do not fit or libpng fails.
std::optional<std::string> encodePNG(std::string_view rgba, int width, int height);

// Straight alpha from premultiplied: each colour is scaled back up by 255 / alpha.
std::string unpremultiplied(std::string_view rgba);

}  // namespace kelo
