#include "server/input/InputEvent.h"

#include "base/text/Json.h"
#include "server/host/http/HTTPError.h"

#include <cmath>
#include <limits>

namespace kelo {

namespace {

struct DecodeError {
  std::string why;
};

const Json* member(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

std::optional<double> number(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (!value) return std::nullopt;
  if (!value->is_number()) throw DecodeError{std::string("\"") + key + "\" must be a number"};
  return value->get<double>();
}

// Integers may be written with a zero fraction (1.0), as a standard decoder accepts them.
std::optional<int64_t> integer(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (!value) return std::nullopt;
  std::string why = std::string("\"") + key + "\" must be an integer";
  if (value->is_number_unsigned()) {
    auto u = value->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) throw DecodeError{why};
    return static_cast<int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<int64_t>();
  if (value->is_number_float()) {
    double d = value->get<double>();
    if (std::isfinite(d) && std::trunc(d) == d && d >= -9.2233720368547758e18 &&
        d < 9.2233720368547758e18) {
      return static_cast<int64_t>(d);
    }
  }
  throw DecodeError{why};
}

std::optional<std::string> string(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (!value) return std::nullopt;
  if (!value->is_string()) throw DecodeError{std::string("\"") + key + "\" must be a string"};
  return value->get<std::string>();
}

}  // namespace

InputEvent InputEvent::decode(std::string_view body) {
  Json json = parseJson(body);
  try {
    if (json.is_discarded()) throw DecodeError{"the data is not valid JSON"};
    if (!json.is_object()) throw DecodeError{"expected a JSON object"};
    InputEvent event;
    auto type = string(json, "type");
    if (!type) throw DecodeError{"missing \"type\""};
    event.type = *type;
    event.display = integer(json, "display");
    event.x = number(json, "x");
    event.y = number(json, "y");
    event.dx = number(json, "dx");
    event.dy = number(json, "dy");
    event.text = string(json, "text");
    event.key = string(json, "key");
    if (const Json* list = member(json, "modifiers")) {
      if (!list->is_array()) throw DecodeError{"\"modifiers\" must be an array of strings"};
      std::vector<std::string> names;
      for (const Json& name : *list) {
        if (!name.is_string()) throw DecodeError{"\"modifiers\" must be an array of strings"};
        names.push_back(name.get<std::string>());
      }
      event.modifiers = std::move(names);
    }
    event.button = string(json, "button");
    event.phase = string(json, "phase");
    event.vx = number(json, "vx");
    event.vy = number(json, "vy");
    event.seq = integer(json, "seq");
    return event;
  } catch (const DecodeError& error) {
    throw HTTPError(400, "invalid JSON body: " + error.why);
  }
}

}  // namespace kelo
