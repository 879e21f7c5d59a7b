#include "base/text/Json.h"

namespace kelo {

namespace {

// A dump holds "/" only inside strings, so escaping every one is exact.
std::string escapeSlashes(std::string text) {
  size_t count = 0;
  for (char c : text) count += c == '/';
  if (count == 0) return text;
  std::string out;
  out.reserve(text.size() + count);
  for (char c : text) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

std::string dump(const Json& value, int indent) {
  try {
    return escapeSlashes(value.dump(indent, ' ', false, Json::error_handler_t::strict));
  } catch (const std::exception&) {
    return "{}";
  }
}

}  // namespace

std::string JsonWriter::compact(const Json& value) { return dump(value, -1); }

std::string JsonWriter::serialized(const Json& value) {
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception&) {
    return "{}";
  }
}

std::string JsonWriter::pretty(const Json& value) { return dump(value, 2); }

Json parseJson(std::string_view text) {
  return Json::parse(text.begin(), text.end(), nullptr, false);
}

}  // namespace kelo
