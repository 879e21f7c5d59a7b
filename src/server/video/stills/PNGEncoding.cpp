#include "server/video/stills/PNGEncoding.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <vector>

namespace kelo {

namespace {

void appendToString(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

void flushNothing(png_structp) {}

// libpng reports errors by longjmp; this keeps its structures released on every way out.
struct PNGWriter {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PNGWriter() {
    png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png) info = png_create_info_struct(png);
  }
  ~PNGWriter() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

}  // namespace

std::string unpremultiplied(std::string_view rgba) {
  std::string out(rgba);
  for (size_t i = 0; i + 3 < out.size(); i += 4) {
    auto alpha = static_cast<unsigned char>(out[i + 3]);
    for (size_t c = 0; c < 3; ++c) {
      auto value = static_cast<unsigned char>(out[i + c]);
      double straight = alpha == 0 ? 0 : std::min(255.0, std::round(value * 255.0 / alpha));
      out[i + c] = static_cast<char>(static_cast<unsigned char>(straight));
    }
  }
  return out;
}

std::optional<std::string> encodePNG(std::string_view rgba, int width, int height) {
  if (width <= 0 || height <= 0) return std::nullopt;
  size_t rowBytes = static_cast<size_t>(width) * 4;
  if (rgba.size() != rowBytes * static_cast<size_t>(height)) return std::nullopt;
  std::vector<png_bytep> rows(static_cast<size_t>(height));
  for (int r = 0; r < height; ++r) {
    rows[static_cast<size_t>(r)] =
        reinterpret_cast<png_bytep>(const_cast<char*>(rgba.data())) + r * rowBytes;
  }
  std::string out;
  PNGWriter writer;
  if (!writer.png || !writer.info) return std::nullopt;
  if (setjmp(png_jmpbuf(writer.png))) return std::nullopt;
  png_set_write_fn(writer.png, &out, appendToString, flushNothing);
  png_set_IHDR(writer.png, writer.info, static_cast<png_uint_32>(width),
               static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(writer.png, writer.info);
  png_write_image(writer.png, rows.data());
  png_write_end(writer.png, nullptr);
  return out;
}

}  // namespace kelo
