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

std::optional<int64_t> parseContentLength(const std::vector<std::string_view>& values) {
  std::optional<int64_t> length;
  for (std::string_view value : values) {
    for (;;) {
      size_t comma = value.find(',');
      std::string_view member = value.substr(0, comma);
      while (!member.empty() && (member.front() == ' ' || member.front() == '\t')) member.remove_prefix(1);
      while (!member.empty() && (member.back() == ' ' || member.back() == '\t')) member.remove_suffix(1);
      if (member.empty()) return std::nullopt;
      for (char c : member)
        if (c < '0' || c > '9') return std::nullopt;
      int64_t number = 0;
      auto [end, failure] = std::from_chars(member.data(), member.data() + member.size(), number);
      if (failure != std::errc() || end != member.data() + member.size()) return std::nullopt;
      if (length && *length != number) return std::nullopt;
      length = number;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return length;
}

std::optional<int64_t> HTTPRequest::integer(const std::string& name) const {
  auto item = query.find(name);
  if (item == query.end() || item->second.empty()) return std::nullopt;
  auto value = parseDecimal(item->second);
  if (!value) throw HTTPError(400, name + " must be an integer");
  return value;
}

}  // namespace kelo
