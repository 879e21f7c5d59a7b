#include "server/desktop/filters/LabelFont.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>

namespace kelo {

namespace {

// Next code point of UTF-8 text; a broken byte reads as U+FFFD.
char32_t nextCodePoint(std::string_view text, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  int length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
  if (length == 0 || i + static_cast<size_t>(length) > text.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t code = length == 1 ? lead : lead & (0x7F >> length);
  for (int k = 1; k < length; ++k) {
    if ((byte(i + static_cast<size_t>(k)) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    code = (code << 6) | (byte(i + static_cast<size_t>(k)) & 0x3F);
  }
  i += static_cast<size_t>(length);
  return code;
}

}  // namespace

LabelFont::LabelFont(double pixelSize, const char* path) {
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) return;
  library_ = library;
  FT_Face face = nullptr;
  if (FT_New_Face(library, path, 0, &face) != 0) return;
  face_ = face;
  FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(std::max(1L, std::lround(pixelSize))));
  ascent_ = static_cast<int>(face->size->metrics.ascender >> 6);
  lineHeight_ = static_cast<int>(face->size->metrics.height >> 6);
}

int LabelFont::width(std::string_view text) const {
  if (!face_) return 0;
  auto face = static_cast<FT_Face>(face_);
  int total = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t code = nextCodePoint(text, i);
    if (FT_Load_Char(face, code, FT_LOAD_DEFAULT) != 0) continue;
    total += static_cast<int>(face->glyph->advance.x >> 6);
  }
  return total;
}

LabelFont::~LabelFont() {
  if (face_) FT_Done_Face(static_cast<FT_Face>(face_));
  if (library_) FT_Done_FreeType(static_cast<FT_Library>(library_));
}

void LabelFont::draw(platform::BGRAPicture& picture, std::string_view text, int x, int top, Clip clip) const {
  if (!face_) return;
  auto face = static_cast<FT_Face>(face_);
  clip.x0 = std::max(clip.x0, 0);
  clip.y0 = std::max(clip.y0, 0);
  clip.x1 = std::min(clip.x1, picture.width);
  clip.y1 = std::min(clip.y1, picture.height);
  const int baseline = top + ascent_;
  int penX = x;
  for (size_t i = 0; i < text.size() && penX < clip.x1;) {
    char32_t code = nextCodePoint(text, i);
    if (FT_Load_Char(face, code, FT_LOAD_RENDER) != 0) continue;
    const FT_GlyphSlot glyph = face->glyph;
    const FT_Bitmap& bitmap = glyph->bitmap;
    const int left = penX + glyph->bitmap_left, glyphTop = baseline - glyph->bitmap_top;
    for (unsigned row = 0; row < bitmap.rows; ++row) {
      int y = glyphTop + static_cast<int>(row);
      if (y < clip.y0 || y >= clip.y1) continue;
      const unsigned char* coverage = bitmap.buffer + static_cast<ptrdiff_t>(row) * bitmap.pitch;
      uint8_t* line = picture.row(y);
      for (unsigned column = 0; column < bitmap.width; ++column) {
        int px = left + static_cast<int>(column);
        if (px < clip.x0 || px >= clip.x1 || coverage[column] == 0) continue;
        uint8_t* pixel = line + static_cast<size_t>(px) * 4;
        const unsigned a = coverage[column];
        for (int c = 0; c < 3; ++c) pixel[c] = static_cast<uint8_t>((pixel[c] * (255 - a) + 255 * a + 127) / 255);
      }
    }
    penX += static_cast<int>(glyph->advance.x >> 6);
  }
}

}  // namespace kelo
