#include "link/core/wire/JsonRecord.h"

#include <set>

namespace kk_link::json {

std::string unexpected(const kelo::Json& v) {
  switch (v.type()) {
    case kelo::Json::value_t::null: return "null";
    case kelo::Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case kelo::Json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case kelo::Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case kelo::Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case kelo::Json::value_t::string: return "string " + v.dump();
    case kelo::Json::value_t::array: return "sequence";
    case kelo::Json::value_t::object: return "map";
    default: return "value";
  }
}

void type_error(const kelo::Json& v, std::string_view expected) {
  throw RecordError("invalid type: " + unexpected(v) + ", expected " + std::string(expected));
}

std::string read_string(const kelo::Json& v) {
  if (!v.is_string()) type_error(v, "a string");
  return v.get<std::string>();
}

std::vector<std::string> read_strings(const kelo::Json& v) {
  if (!v.is_array()) type_error(v, "a sequence");
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(read_string(e));
  return out;
}

uint32_t read_u32(const kelo::Json& v) {
  if (v.is_number_unsigned() || v.is_number_integer()) {
    if (v.is_number_integer() && v.get<int64_t>() < 0)
      throw RecordError("invalid value: " + unexpected(v) + ", expected u32");
    uint64_t n = v.get<uint64_t>();
    if (n > 0xFFFFFFFFull) throw RecordError("invalid value: " + unexpected(v) + ", expected u32");
    return uint32_t(n);
  }
  type_error(v, "u32");
}

void read_record(const kelo::Json& v, const char* record, const std::vector<Field>& fields) {
  std::string expect = std::string("struct ") + record;
  if (v.is_array()) {
    if (v.size() > fields.size())
      throw RecordError("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i < v.size()) {
        fields[i].read(v[i]);
      } else if (fields[i].required) {
        throw RecordError("invalid length " + std::to_string(v.size()) + ", expected " + expect + " with " +
                          std::to_string(fields.size()) + " elements");
      }
    }
    return;
  }
  if (!v.is_object()) type_error(v, expect);
  for (const auto& f : fields) {
    auto it = v.find(f.name);
    if (it == v.end()) {
      if (f.required) throw RecordError(std::string("missing field `") + f.name + "`");
      continue;
    }
    f.read(*it);
  }
}

kelo::Json parse_strict(std::string_view text) {
  std::vector<std::set<std::string>> keys;
  std::string duplicate;
  auto cb = [&](int depth, kelo::Json::parse_event_t event, kelo::Json& parsed) {
    (void)depth;
    switch (event) {
      case kelo::Json::parse_event_t::object_start: keys.emplace_back(); break;
      case kelo::Json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case kelo::Json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second && duplicate.empty())
          duplicate = parsed.get<std::string>();
        break;
      default: break;
    }
    return true;
  };
  kelo::Json v;
  try {
    v = kelo::Json::parse(text.begin(), text.end(), cb);
  } catch (const kelo::Json::exception& e) {
    throw RecordError(e.what());
  }
  if (!duplicate.empty()) throw RecordError("duplicate field `" + duplicate + "`");
  return v;
}

}  // namespace kk_link::json
