#include "base/text/Unicode.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace kelo {

namespace Unicode {


std::vector<CodePoint> codePoints(std::string_view text) {
  std::vector<CodePoint> out;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) c = 0xFFFD;
    out.push_back({static_cast<char32_t>(c), static_cast<size_t>(start), static_cast<size_t>(i - start)});
  }
  return out;
}

std::string encode(char32_t c) {
  char buffer[4];
  int32_t length = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buffer), length, 4, static_cast<UChar32>(c), error);
  if (error) return "\xEF\xBF\xBD";
  return std::string(buffer, static_cast<size_t>(length));
}

bool isValidUTF8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    // Runs of ASCII, the common case of long texts, eight bytes at a time.
    if (i + 8 <= length) {
      uint64_t word = 0;
      std::memcpy(&word, bytes + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string validUTF8(std::string_view text) {
  if (isValidUTF8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (const auto& point : codePoints(text)) {
    if (point.value == 0xFFFD) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(point.offset, point.length));
    }
  }
  return out;
}

std::vector<size_t> characterBoundaries(std::string_view text, size_t limit) {
  std::vector<size_t> out{0};
  if (text.empty()) return out;
  UErrorCode status = U_ZERO_ERROR;
  // UText over UTF-8 reports native indexes, which are byte offsets.
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_SUCCESS(status) && characters) {
    characters->setText(utext, status);
  }
  if (U_FAILURE(status) || !characters) {
    // Without break data every code point counts as a character.
    for (const auto& point : codePoints(text)) {
      if (out.size() > limit) break;
      out.push_back(point.offset + point.length);
    }
    if (utext) utext_close(utext);
    return out;
  }
  for (int32_t end = characters->next(); end != icu::BreakIterator::DONE && out.size() <= limit;
       end = characters->next()) {
    out.push_back(static_cast<size_t>(end));
  }
  characters.reset();
  utext_close(utext);
  return out;
}

std::string prefix(std::string_view text, size_t count, bool* more) {
  auto bounds = characterBoundaries(text, count);
  size_t end = bounds.back();
  if (more) *more = end < text.size();
  return std::string(text.substr(0, end));
}

std::string ellipsized(std::string_view text, size_t count) {
  if (count == 0) return {};
  auto bounds = characterBoundaries(text, count + 1);
  if (bounds.size() <= count + 1) return std::string(text);
  return std::string(text.substr(0, bounds[count - 1])) + "\u2026";
}

size_t boundaryAtOrBefore(std::string_view text, size_t offset) {
  if (offset >= text.size()) return text.size();
  // A character is rarely more than a few dozen bytes; look at a window before the offset
  // that starts on a code point, then take the last boundary that fits.
  size_t windowStart = offset > 256 ? offset - 256 : 0;
  while (windowStart > 0 && (static_cast<uint8_t>(text[windowStart]) & 0xC0) == 0x80) --windowStart;
  size_t windowEnd = std::min(text.size(), offset + 64);
  auto bounds = characterBoundaries(text.substr(windowStart, windowEnd - windowStart));
  size_t best = windowStart;
  for (size_t b : bounds) {
    if (windowStart + b <= offset) best = windowStart + b;
  }
  return best;
}

bool isBlank(char32_t c) { return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR; }

bool isLineBreak(char32_t c) {
  return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isControlOrFormat(char32_t c) {
  auto type = u_charType(static_cast<UChar32>(c));
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

}  // namespace Unicode

namespace {

bool inSet(UChar32 c, TrimSet set) {
  switch (set) {
    case TrimSet::blanksAndTabs: return c == ' ' || c == '\t';
    case TrimSet::whiteSpace: return Unicode::isBlank(static_cast<char32_t>(c));
    case TrimSet::whiteSpaceAndNewlines:
      return Unicode::isBlank(static_cast<char32_t>(c)) || Unicode::isLineBreak(static_cast<char32_t>(c));
  }
  return false;
}

}  // namespace

std::string trimmed(std::string_view text, TrimSet set) {
  const icu::UnicodeString units = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
  int32_t start = 0, end = units.length();
  while (start < end && inSet(units.char32At(start), set)) start = units.moveIndex32(start, 1);
  while (end > start) {
    int32_t before = units.moveIndex32(end, -1);
    if (!inSet(units.char32At(before), set)) break;
    end = before;
  }
  std::string out;
  units.tempSubStringBetween(start, end).toUTF8String(out);
  return out;
}

std::string firstCharacters(std::string_view text, size_t count) {
  const icu::UnicodeString units = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
  int32_t end = 0;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_SUCCESS(status) && characters) {
    characters->setText(units);
    characters->first();
    for (size_t i = 0; i < count; ++i) {
      int32_t next = characters->next();
      if (next == icu::BreakIterator::DONE) break;
      end = next;
    }
  } else {
    // Without break data every code point counts as a character.
    for (size_t i = 0; i < count && end < units.length(); ++i) end = units.moveIndex32(end, 1);
  }
  std::string out;
  units.tempSubStringBetween(0, end).toUTF8String(out);
  return out;
}

}  // namespace kelo
