#pragma once

#include <map>
#include <string>
#include <string_view>

namespace kelo {

// The path and query of a request target, read as the URL "http://x" + target (RFC 3986,
// x a dummy host). A target that does not make a valid URL gives itself as the path and an
// empty query.
struct RequestTarget {
  std::string path;
  std::map<std::string, std::string> query;

  static RequestTarget parse(std::string_view target);
};

// Text as valid UTF-8, each invalid sequence replaced by U+FFFD.
std::string repairUTF8(std::string_view bytes);

}  // namespace kelo
