#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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

}  // namespace kelo
