#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kelo {

// Reads the head of an HTTP/1.1 response out of what a Connection writes; every byte after
// the head is body, passed on as written.
struct HTTPResponseParser {
  std::string buffer;
  std::optional<int> status;
  std::map<std::string, std::string> headers;  // names in lower case, without "connection"

  // The bytes of `bytes` that belong to the body; nothing while the head is incomplete.
  std::string feed(std::string_view bytes);
};

}  // namespace kelo
