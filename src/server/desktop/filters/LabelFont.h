#pragma once

#include "platform/BGRAPicture.h"

#include <string>
#include <string_view>

namespace kelo {

// White one-line labels drawn into BGRA pictures through FreeType with DejaVu Sans (the
// fonts-dejavu-core package). Without the font nothing is drawn.
class LabelFont {
 public:
  static constexpr const char* fontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

  struct Clip {
    int x0, y0, x1, y1;  // pixels, origin top-left, end exclusive
  };

  explicit LabelFont(double pixelSize, const char* path = fontPath);
  ~LabelFont();
  LabelFont(const LabelFont&) = delete;
  LabelFont& operator=(const LabelFont&) = delete;

  bool loaded() const { return face_ != nullptr; }
  // Pixels from the top of a line to the top of the next.
  int lineHeight() const { return lineHeight_; }
  // The advance of `text` in pixels.
  int width(std::string_view text) const;
  // Draws `text` (UTF-8) with the top of its line at (x, top), cut to `clip`.
  void draw(platform::BGRAPicture& picture, std::string_view text, int x, int top, Clip clip) const;

 private:
  void* library_ = nullptr;
  void* face_ = nullptr;
  int ascent_ = 0;
  int lineHeight_ = 0;
};

}  // namespace kelo
