#include "kit/LinkControlMessage.h"

#include <cmath>
#include <limits>

namespace kelo {

std::optional<LinkControlMessage> LinkControlMessage::from(std::string_view text) {
  Json parsed = parseJson(text);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  auto t = parsed.find("t");
  if (t == parsed.end() || !t->is_string()) return std::nullopt;
  return LinkControlMessage{t->get<std::string>(), std::string(text)};
}

Json LinkControlMessage::object() const {
  Json parsed = parseJson(json);
  if (parsed.is_discarded() || !parsed.is_object()) return Json::object();
  return parsed;
}

std::optional<int> streamNumber(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto id = message.find("id");
  if (id == message.end() || !id->is_number()) return std::nullopt;
  int64_t value;
  if (id->is_number_float()) {
    double d = id->get<double>();
    // 2^63 is the first double past the signed 64-bit range.
    if (!std::isfinite(d) || d != std::floor(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
      return std::nullopt;
    value = static_cast<int64_t>(d);
  } else if (id->is_number_unsigned()) {
    uint64_t u = id->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    value = static_cast<int64_t>(u);
  } else {
    value = id->get<int64_t>();
  }
  if (value < 1 || value > 255) return std::nullopt;
  return static_cast<int>(value);
}

namespace {

std::string codeForStatus(int status) {
  switch (status) {
    case 400: return "bad-event";
    case 401: return "unauthorized";
    case 403: return "no-permission";
    case 409: return "no-control";
    case 429: return "rate-limited";
    default: return "error";
  }
}

}  // namespace

Json inputRejected(int64_t seq, int status, const Json& refusal) {
  Json out = Json::object();
  out["t"] = "input.rejected";
  out["seq"] = seq;
  out["status"] = status;
  auto code = refusal.is_object() ? refusal.find("code") : refusal.end();
  out["code"] = refusal.is_object() && code != refusal.end() && code->is_string() ? code->get<std::string>()
                                                                                 : codeForStatus(status);
  // Local refusals carry their text as "error"; the link's own ones as "message".
  std::string text = "refused";
  if (refusal.is_object()) {
    for (const char* key : {"message", "error"})
      if (auto m = refusal.find(key); m != refusal.end() && m->is_string()) {
        text = m->get<std::string>();
        break;
      }
  }
  out["message"] = text;
  if (!refusal.is_object()) return out;
  if (auto device = refusal.find("controllerDevice"); device != refusal.end() && !device->is_null())
    out["controllerDevice"] = *device;
  for (auto& [key, value] : refusal.items())
    if (!out.contains(key) && key != "controllerDevice") out[key] = value;
  return out;
}

}  // namespace kelo
