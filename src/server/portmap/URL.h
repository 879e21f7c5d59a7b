#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::PortMap {

// A URL or relative reference split by RFC 3986's generic syntax, with its resolution of
// references (§5.2). The scheme is lower-cased, as the RFC makes it case-insensitive; the other
// parts stay as written, percent escapes included. A port that does not fit in 16 bits makes
// the text not a URL.
struct URL {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string host;
  std::optional<uint16_t> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  // As given to parse(), or composed from the parts for a resolved URL.
  std::string text;

  // A reference, absolute or relative.
  static std::optional<URL> parseReference(std::string_view text);
  // An absolute URL: a reference with a scheme.
  static std::optional<URL> parse(std::string_view text);
  // `reference` made absolute against `base` (which must have a scheme).
  static std::optional<URL> resolve(std::string_view reference, const URL& base);

  bool operator==(const URL& other) const { return compose() == other.compose(); }
  std::string compose() const;
};

}  // namespace kelo::PortMap
