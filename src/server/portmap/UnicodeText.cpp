#include "server/portmap/UnicodeText.h"

#include "server/host/http/RequestTarget.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <memory>

namespace kelo::PortMap {

namespace {

bool isASCII(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::u32string toUTF32(std::string_view text) {
  // Device descriptions and answers are nearly always ASCII: widen them directly.
  if (isASCII(text)) return std::u32string(text.begin(), text.end());
  std::string valid = repairUTF8(text);
  std::u32string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    auto byte = static_cast<unsigned char>(valid[i]);
    size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? byte : length == 2 ? byte & 0x1F : length == 3 ? byte & 0x0F : byte & 0x07;
    for (size_t k = 1; k < length && i + k < valid.size(); ++k) {
      c = c << 6 | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    }
    out += c;
    i += length;
  }
  return out;
}

std::string toUTF8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool isUnicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string trimUnicodeSpace(std::string_view text) {
  std::u32string wide = toUTF32(text);
  size_t start = 0;
  size_t end = wide.size();
  while (start < end && isUnicodeSpace(wide[start])) ++start;
  while (end > start && isUnicodeSpace(wide[end - 1])) --end;
  return toUTF8(std::u32string_view(wide).substr(start, end - start));
}

std::string firstCodePoints(std::string_view text, size_t count) {
  if (isASCII(text)) return std::string(text.substr(0, count));
  std::string valid = repairUTF8(text);
  size_t seen = 0;
  for (size_t i = 0; i < valid.size(); ++i) {
    // Every byte but a continuation byte starts a code point.
    if ((static_cast<unsigned char>(valid[i]) & 0xC0) != 0x80 && seen++ == count) {
      valid.resize(i);
      break;
    }
  }
  return valid;
}

std::string firstGraphemes(std::string_view text, size_t count) {
  const icu::UnicodeString units = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  int32_t end = 0;
  if (U_SUCCESS(status) && characters) {
    characters->setText(units);
    end = characters->first();
    for (size_t n = 0; n < count; ++n) {
      int32_t next = characters->next();
      if (next == icu::BreakIterator::DONE) break;
      end = next;
    }
  } else {
    // Without break data every code point counts as a character.
    for (size_t n = 0; n < count && end < units.length(); ++n) end = units.moveIndex32(end, 1);
  }
  std::string out;
  units.tempSubString(0, end).toUTF8String(out);
  return out;
}

}  // namespace kelo::PortMap
