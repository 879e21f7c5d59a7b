#include "server/host/http/RequestTarget.h"

#include <optional>

namespace kelo {
namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool isSubDelim(unsigned char c) {
  return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
         c == '+' || c == ',' || c == ';' || c == '=';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether `text` is made only of the given characters and well-formed percent escapes.
template <typename Allowed>
bool wellFormed(std::string_view text, Allowed allowed) {
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) return false;
      i += 2;
    } else if (!allowed(c)) {
      return false;
    }
  }
  return true;
}

bool isPathChar(unsigned char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/'; }
bool isQueryChar(unsigned char c) { return isPathChar(c) || c == '?'; }

std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool validAuthority(std::string_view authority) {
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    auto userInfo = authority.substr(0, at);
    if (!wellFormed(userInfo, [](unsigned char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; }))
      return false;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    auto literal = host.substr(1, close - 1);
    for (unsigned char c : literal) {
      if (!(isUnreserved(c) || isSubDelim(c) || c == ':')) return false;
    }
    auto rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else {
    size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    if (!wellFormed(host, [](unsigned char c) { return isUnreserved(c) || isSubDelim(c); })) return false;
  }
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool validUTF8(std::string_view text) { return repairUTF8(text) == text; }

}  // namespace

RequestTarget RequestTarget::parse(std::string_view target) {
  RequestTarget raw{std::string(target), {}};
  // "http://x" + target: the authority runs from the dummy host to the first "/", "?" or "#".
  std::string url = "x" + std::string(target);
  std::string_view rest = url;
  size_t authorityEnd = rest.find_first_of("/?#");
  if (!validAuthority(rest.substr(0, authorityEnd))) return raw;
  rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);

  std::string_view fragment;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  std::optional<std::string_view> query;
  if (size_t mark = rest.find('?'); mark != std::string_view::npos) {
    query = rest.substr(mark + 1);
    rest = rest.substr(0, mark);
  }
  if (!wellFormed(rest, isPathChar) || !wellFormed(fragment, isQueryChar)) return raw;
  if (query && !wellFormed(*query, isQueryChar)) return raw;

  RequestTarget parsed;
  parsed.path = percentDecode(rest);
  // A path whose escapes do not decode to text cannot be named by any route.
  if (!validUTF8(parsed.path)) return raw;
  if (query) {
    std::string_view items = *query;
    while (true) {
      size_t amp = items.find('&');
      std::string_view item = items.substr(0, amp);
      size_t eq = item.find('=');
      std::string name = percentDecode(item.substr(0, eq));
      std::string value = eq == std::string_view::npos ? std::string() : percentDecode(item.substr(eq + 1));
      parsed.query[std::move(name)] = std::move(value);
      if (amp == std::string_view::npos) break;
      items.remove_prefix(amp + 1);
    }
  }
  return parsed;
}

std::string repairUTF8(std::string_view bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    unsigned char lead = static_cast<unsigned char>(bytes[i]);
    size_t length = 0;
    uint32_t lowest = 0;
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, lowest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, lowest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, lowest = 0x10000;
    }
    bool valid = length > 0 && i + length <= bytes.size();
    uint32_t code = length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    size_t taken = 1;
    // Take continuation bytes one by one so that a broken sequence is replaced once and the
    // byte that broke it starts the next sequence.
    for (size_t k = 1; length > 0 && k < length && i + k < bytes.size(); ++k) {
      unsigned char next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) {
        valid = false;
        break;
      }
      code = (code << 6) | (next & 0x3F);
      ++taken;
    }
    if (valid && taken == length && code >= lowest && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF)) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out += replacement;
      i += taken;
    }
  }
  return out;
}

}  // namespace kelo
