// Request targets (percent-decoding, query items), the UTF-8 repair the head reader applies,
// and the decimal reader behind Content-Length and integer query items.
#include "Promise.h"
#include "server/host/http/HTTPRequest.h"
#include "server/host/http/RequestTarget.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace kelo;

namespace {

// Whether `text` is well-formed UTF-8 (shortest forms, no surrogates, at most U+10FFFF).
bool validUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    unsigned char c = text[i];
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      unsigned char d = text[i + k];
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

bool plain(std::string_view target) {
  if (target.empty() || target.front() != '/') return false;
  for (char c : target)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '/' && c != '-' && c != '_' && c != '.' && c != '~')
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string repaired = repairUTF8(text);
  check(validUTF8(repaired));
  check(repairUTF8(repaired) == repaired);
  if (validUTF8(text)) check(repaired == text);

  RequestTarget target = RequestTarget::parse(text);
  if (plain(text)) check(target.path == text && target.query.empty());

  if (auto value = parseDecimal(text)) {
    size_t start = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    check(start < text.size());
    for (size_t i = start; i < text.size(); ++i) check(std::isdigit(static_cast<unsigned char>(text[i])));
    check(parseDecimal(std::to_string(*value)) == value);
  }
  return 0;
}
