#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

std::string base64Encode(std::string_view bytes);
// Standard alphabet with padding; nullopt on anything else.
std::optional<std::string> base64Decode(std::string_view text);
// The URL-safe alphabet ("-" and "_") without padding.
std::string base64UrlEncode(std::string_view bytes);
// The URL-safe alphabet with or without padding: "-" and "_" become "+" and "/", "=" is
// appended to a multiple of 4 and the rest must be standard base64; nullopt otherwise.
std::optional<std::string> base64UrlDecode(std::string_view text);

std::string hexEncode(std::string_view bytes);
// Upper or lower case, even length; nullopt on anything else.
std::optional<std::string> hexDecode(std::string_view text);

// Escapes control characters (\n, \t, \xNN) and cuts the text at `limit` bytes with "…",
// for peer-chosen text in log lines.
std::string escapeForLog(std::string_view text, size_t limit = 200);

}  // namespace kelo
