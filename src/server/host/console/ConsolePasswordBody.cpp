#include "server/host/console/ConsolePasswordBody.h"

#include "server/host/http/HTTPError.h"

#include <optional>

namespace kelo::ConsolePasswordBody {

namespace {

constexpr int maxDepth = 31;

HTTPError bad() { return HTTPError(400, "body must be a JSON object with a password string"); }

struct Parser {
  std::string_view bytes;
  size_t at = 0;

  bool atEnd() const { return at >= bytes.size(); }
  uint8_t peek() const { return static_cast<uint8_t>(bytes[at]); }

  void skipWhitespace() {
    while (!atEnd()) {
      uint8_t c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++at;
    }
  }

  void expect(uint8_t byte) {
    skipWhitespace();
    if (atEnd() || peek() != byte) throw bad();
    ++at;
  }

  uint8_t next() {
    if (atEnd()) throw bad();
    return static_cast<uint8_t>(bytes[at++]);
  }

  uint8_t continuation() {
    uint8_t c = next();
    if (c < 0x80 || c > 0xBF) throw bad();
    return c;
  }

  static int hexDigit(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  }

  // One JSON string; the cursor is on its opening quote.
  SecretUnits string() {
    ++at;
    size_t left = bytes.size() - at;
    SecretUnits units(left > 0 ? left : 1);
    for (;;) {
      uint8_t c = next();
      if (c == '"') return units;
      if (c == '\\') {
        uint8_t e = next();
        switch (e) {
          case '"': units.append(0x22); break;
          case '/': units.append(0x2F); break;
          case '\\': units.append(0x5C); break;
          case 'b': units.append(0x08); break;
          case 'f': units.append(0x0C); break;
          case 'n': units.append(0x0A); break;
          case 'r': units.append(0x0D); break;
          case 't': units.append(0x09); break;
          case 'u': {
            if (bytes.size() - at < 4) throw bad();
            uint16_t unit = 0;
            for (int i = 0; i < 4; ++i) {
              int digit = hexDigit(static_cast<uint8_t>(bytes[at++]));
              if (digit < 0) throw bad();
              unit = static_cast<uint16_t>(unit * 16 + digit);
            }
            units.append(unit);
            break;
          }
          default:
            throw bad();
        }
        continue;
      }
      if (c < 0x20) throw bad();
      if (c < 0x80) {
        units.append(c);
        continue;
      }
      uint32_t cp;
      if (c >= 0xC2 && c <= 0xDF) {
        cp = (c & 0x1Fu) << 6 | (continuation() & 0x3Fu);
      } else if (c >= 0xE0 && c <= 0xEF) {
        cp = (c & 0x0Fu) << 12;
        cp |= (continuation() & 0x3Fu) << 6;
        cp |= continuation() & 0x3Fu;
        if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) throw bad();
      } else if (c >= 0xF0 && c <= 0xF4) {
        cp = (c & 0x07u) << 18;
        cp |= (continuation() & 0x3Fu) << 12;
        cp |= (continuation() & 0x3Fu) << 6;
        cp |= continuation() & 0x3Fu;
        if (cp < 0x10000 || cp > 0x10FFFF) throw bad();
      } else {
        throw bad();
      }
      if (cp > 0xFFFF) {
        units.append(static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10)));
        units.append(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
      } else {
        units.append(static_cast<uint16_t>(cp));
      }
    }
  }

  void skipString() {
    SecretUnits skipped = string();
    skipped.wipe();
  }

  void skipValue(int depth) {
    if (depth > maxDepth) throw bad();
    skipWhitespace();
    if (atEnd()) throw bad();
    uint8_t c = peek();
    if (c == '"') {
      skipString();
      return;
    }
    if (c == '{' || c == '[') {
      bool object = c == '{';
      uint8_t closer = object ? '}' : ']';
      ++at;
      skipWhitespace();
      if (!atEnd() && peek() == closer) {
        ++at;
        return;
      }
      for (;;) {
        if (object) {
          skipWhitespace();
          if (atEnd() || peek() != '"') throw bad();
          skipString();
          expect(':');
        }
        skipValue(depth + 1);
        skipWhitespace();
        uint8_t d = next();
        if (d == ',') continue;
        if (d == closer) return;
        throw bad();
      }
    }
    size_t start = at;
    while (!atEnd()) {
      uint8_t b = peek();
      if (b == ' ' || b == '\t' || b == '\n' || b == '\r' || b == ',' || b == ']' || b == '}') {
        break;
      }
      if (b < 0x2B || b > 0x7A) throw bad();
      ++at;
    }
    if (at == start) throw bad();
  }

  SecretUnits object() {
    static const std::u16string_view passwordName = u"password";
    std::optional<SecretUnits> password;
    expect('{');
    skipWhitespace();
    if (!atEnd() && peek() == '}') {
      ++at;
    } else {
      for (;;) {
        skipWhitespace();
        if (atEnd() || peek() != '"') throw bad();
        SecretUnits name = string();
        bool isPassword = name.equals(passwordName);
        name.wipe();
        expect(':');
        skipWhitespace();
        if (isPassword) {
          if (atEnd() || peek() != '"') throw HTTPError(400, "password must be a string");
          password = string();  // an earlier value is released, and so zeroed
        } else {
          skipValue(0);
        }
        skipWhitespace();
        uint8_t d = next();
        if (d == ',') continue;
        if (d == '}') break;
        throw bad();
      }
    }
    skipWhitespace();
    if (!atEnd()) throw bad();
    if (!password || password->count() == 0) throw HTTPError(400, "password is required");
    if (password->count() > maxUnits) {
      throw HTTPError(400, "password is too long (max 1024 UTF-16 units)");
    }
    for (size_t i = 0; i < password->count(); ++i) {
      uint16_t unit = password->data()[i];
      if (unit < 0x20 || unit == 0x7F) {
        throw HTTPError(400, "password must not contain control characters");
      }
    }
    return std::move(*password);
  }
};

}  // namespace

SecretUnits parse(std::string_view body) { return Parser{body}.object(); }

}  // namespace kelo::ConsolePasswordBody
