#pragma once

#include <string>
#include <string_view>

namespace kelo::PortMap {

// Code points of UTF-8 text; each invalid sequence becomes U+FFFD.
std::u32string toUTF32(std::string_view text);
std::string toUTF8(std::u32string_view text);

// Unicode white space and line ends.
bool isUnicodeSpace(char32_t c);
std::string trimUnicodeSpace(std::string_view text);

// The first `count` code points of the text.
std::string firstCodePoints(std::string_view text, size_t count);
// The first `count` user-perceived characters (grapheme clusters) of the text.
std::string firstGraphemes(std::string_view text, size_t count);

}  // namespace kelo::PortMap
