#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

// Which characters a trim takes off the ends of a text.
enum class TrimSet {
  whiteSpace,             // blanks of every kind and the tab; line breaks stay
  whiteSpaceAndNewlines,  // the above and every line or paragraph break
  blanksAndTabs,          // only U+0020 and U+0009
};

// `text` (UTF-8) without the characters of `set` at both ends.
std::string trimmed(std::string_view text, TrimSet set);

// The first `count` user-perceived characters (grapheme clusters) of `text` (UTF-8).
std::string firstCharacters(std::string_view text, size_t count);

namespace Unicode {


// Texts are UTF-8. A "character" is a user-perceived character (an extended grapheme
// cluster), so a letter with its combining marks or an emoji sequence counts once.

// The text with every malformed byte sequence replaced by U+FFFD.
std::string validUTF8(std::string_view text);
bool isValidUTF8(std::string_view text);

// Byte offsets of the character boundaries of `text`, from 0 to text.size(), looking at no
// more than the first `limit` characters (the last offset is then the end of that prefix).
std::vector<size_t> characterBoundaries(std::string_view text, size_t limit = SIZE_MAX);

// The first `count` characters; `more` tells whether the text had more.
std::string prefix(std::string_view text, size_t count, bool* more = nullptr);

// The text cut to `count` characters, the last of them replaced by "…" (U+2026) when it had
// more than `count`.
std::string ellipsized(std::string_view text, size_t count);

// The largest character boundary at or before byte `offset`.
size_t boundaryAtOrBefore(std::string_view text, size_t offset);

// Unicode space separators (category Zs) and the tab.
bool isBlank(char32_t c);
// Line breaks: LF, VT, FF, CR, U+0085, U+2028, U+2029.
bool isLineBreak(char32_t c);
// Categories Cc and Cf.
bool isControlOrFormat(char32_t c);

// Decodes valid UTF-8 into code points with their byte offsets; malformed bytes read as U+FFFD.
struct CodePoint {
  char32_t value;
  size_t offset;
  size_t length;
};
std::vector<CodePoint> codePoints(std::string_view text);

std::string encode(char32_t c);

}  // namespace Unicode

}  // namespace kelo
