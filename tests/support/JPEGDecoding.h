#pragma once

#include <turbojpeg.h>

#include <array>
#include <string>
#include <vector>

namespace kelo {

// A JPEG decoded to RGB, for checking the colours of still pictures. Header-only: only the
// server's tests link TurboJPEG.
struct DecodedJPEG {
  int width = 0, height = 0;  // 0 when the bytes were not a JPEG
  std::vector<unsigned char> rgb;

  std::array<int, 3> at(int x, int y) const {
    const unsigned char* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
  // The colour at a point given as fractions of the picture's width and height.
  std::array<int, 3> atFraction(double fx, double fy) const {
    return at(static_cast<int>(fx * width), static_cast<int>(fy * height));
  }
};

inline DecodedJPEG decodeJPEG(const std::string& jpeg) {
  DecodedJPEG out;
  tjhandle decoder = tjInitDecompress();
  int subsampling = 0, colorspace = 0;
  auto data = reinterpret_cast<const unsigned char*>(jpeg.data());
  if (tjDecompressHeader3(decoder, data, jpeg.size(), &out.width, &out.height, &subsampling,
                          &colorspace) == 0) {
    out.rgb.resize(static_cast<size_t>(out.width) * out.height * 3);
    if (tjDecompress2(decoder, data, jpeg.size(), out.rgb.data(), out.width, 0, out.height,
                      TJPF_RGB, 0) != 0) {
      out = DecodedJPEG{};
    }
  }
  tjDestroy(decoder);
  return out;
}

}  // namespace kelo
