#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace kelo {

using Json = nlohmann::json;

// The one JSON writer of the process. Keys come out sorted (nlohmann::json keeps objects in a
// std::map), and "/" is written as "\/" so replies read the same as the clients expect.
namespace JsonWriter {

// Compact form for replies and event lines; "{}" when the value cannot be written (for
// example a string that is not valid UTF-8).
std::string compact(const Json& value);

// Compact with "/" left as it is: the form whose bytes other parties sign and compare.
std::string serialized(const Json& value);

// Indented form for files in the home folder; "{}" when the value cannot be written.
std::string pretty(const Json& value);

}  // namespace JsonWriter

// Parses text as JSON; malformed input gives a discarded value (is_discarded()), never throws.
Json parseJson(std::string_view text);

}  // namespace kelo
