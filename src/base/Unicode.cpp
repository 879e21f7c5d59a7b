#include "base/Unicode.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>

namespace kelo {

namespace {

bool lineBreak(UChar32 c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

bool inSet(UChar32 c, TrimSet set) {
  switch (set) {
    case TrimSet::blanksAndTabs: return c == ' ' || c == '\t';
    case TrimSet::whiteSpace: return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR;
    case TrimSet::whiteSpaceAndNewlines: return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR || lineBreak(c);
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
