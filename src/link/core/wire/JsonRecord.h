#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text/Json.h"

namespace kk_link::json {

// Reads records from JSON values with the error texts of the link's JSON reader: "invalid
// type: integer `5`, expected a string", "missing field `sig`", "duplicate field `key`",
// "invalid length 2, expected struct Binding with 3 elements". Errors are thrown as
// RecordError.
struct RecordError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "integer `5`", "string \"x\"", "map", "sequence" … as the reader names an unexpected value.
std::string unexpected(const kelo::Json& v);
[[noreturn]] void type_error(const kelo::Json& v, std::string_view expected);

std::string read_string(const kelo::Json& v);
std::vector<std::string> read_strings(const kelo::Json& v);
uint32_t read_u32(const kelo::Json& v);

// One record field: its name and how to read it.
struct Field {
  const char* name;
  std::function<void(const kelo::Json&)> read;
  bool required = false;
};

// Reads `v` (an object, or an array of the fields in order) into `fields`. `record` is the
// record's name ("Hello").
void read_record(const kelo::Json& v, const char* record, const std::vector<Field>& fields);

// Parses JSON text and throws "duplicate field `name`" when an object repeats a key.
kelo::Json parse_strict(std::string_view text);

}  // namespace kk_link::json
