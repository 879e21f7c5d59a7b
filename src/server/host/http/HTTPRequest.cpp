#include "server/host/http/HTTPRequest.h"

#include "server/host/http/HTTPError.h"

#include <charconv>

namespace kelo {

std::optional<int64_t> parseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse the digits with their sign so that the lowest 64-bit value is in range too.
  std::string signedDigits = (negative ? "-" : "") + std::string(text);
  int64_t value = 0;
  auto [end, failure] = std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
  if (failure != std::errc() || end != signedDigits.data() + signedDigits.size()) return std::nullopt;
  return value;
}

std::optional<int64_t> HTTPRequest::integer(const std::string& name) const {
  auto item = query.find(name);
  if (item == query.end() || item->second.empty()) return std::nullopt;
  auto value = parseDecimal(item->second);
  if (!value) throw HTTPError(400, name + " must be an integer");
  return value;
}

}  // namespace kelo
