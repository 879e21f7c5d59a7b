#include "link/core/rtc/signal/RtcRecords.h"

#include "base/text/Json.h"
#include "link/core/LinkError.h"
#include "link/core/wire/JsonRecord.h"

namespace kk_link::rtc::signal {

using error::ErrorKind;
using error::LinkError;

namespace {

// nlohmann's objects sort their keys; the records keep their declaration order.
std::string quoted(const std::string& s) { return kelo::Json(s).dump(); }

std::optional<std::string> optionalString(const kelo::Json& x) {
  if (x.is_null()) return std::nullopt;
  return json::read_string(x);
}

}  // namespace

RtcOffer RtcOffer::parse(std::string_view text) {
  if (text.size() > kMaxRecordBytes) throw error::invalid("offer over 65536 bytes");
  RtcOffer o;
  try {
    json::read_record(json::parse_strict(text), "RtcOffer",
                      {{"v", [&](const kelo::Json& x) { o.v = json::read_u32(x); }, true},
                       {"offer", [&](const kelo::Json& x) { o.offer = json::read_string(x); }, true},
                       {"device",
                        [&](const kelo::Json& x) {
                          json::read_record(
                              x, "Device",
                              {{"id", [&](const kelo::Json& y) { o.device.id = json::read_string(y); }},
                               {"name", [&](const kelo::Json& y) { o.device.name = json::read_string(y); }}});
                        }},
                       {"rk", [&](const kelo::Json& x) { o.rk = optionalString(x); }},
                       {"restart", [&](const kelo::Json& x) { o.restart = optionalString(x); }}});
  } catch (const json::RecordError& e) {
    throw error::invalid(std::string("offer: ") + e.what());
  }
  if (o.v != 1) throw error::invalid("offer version " + std::to_string(o.v) + " (want 1)");
  if (o.offer.compare(0, 3, "v=0") != 0) throw error::invalid("offer is not an SDP");
  return o;
}

std::string RtcOffer::to_json() const {
  std::string out = "{\"v\":" + std::to_string(v) + ",\"offer\":" + quoted(offer) + ",\"device\":{\"id\":" +
                    quoted(device.id) + ",\"name\":" + quoted(device.name) + "}";
  if (rk) out += ",\"rk\":" + quoted(*rk);
  if (restart) out += ",\"restart\":" + quoted(*restart);
  return out + "}";
}

RtcAnswer RtcAnswer::parse(std::string_view text) {
  if (text.size() > kMaxRecordBytes) throw error::protocol("answer over 65536 bytes");
  RtcAnswer a;
  try {
    json::read_record(json::parse_strict(text), "RtcAnswer",
                      {{"v", [&](const kelo::Json& x) { a.v = json::read_u32(x); }, true},
                       {"answer", [&](const kelo::Json& x) { a.answer = json::read_string(x); }, true},
                       {"fingerprint", [&](const kelo::Json& x) { a.fingerprint = json::read_string(x); }, true},
                       {"binding", [&](const kelo::Json& x) { a.binding = binding::read_binding(x); }, true},
                       {"sig", [&](const kelo::Json& x) { a.sig = json::read_string(x); }, true},
                       {"restarts",
                        [&](const kelo::Json& x) {
                          if (!x.is_boolean()) json::type_error(x, "a boolean");
                          a.restarts = x.get<bool>();
                        }}});
  } catch (const json::RecordError& e) {
    throw error::protocol(std::string("answer: ") + e.what());
  }
  return a;
}

std::string RtcAnswer::to_json() const {
  std::string out = "{\"v\":" + std::to_string(v) + ",\"answer\":" + quoted(answer) +
                    ",\"fingerprint\":" + quoted(fingerprint) + ",\"binding\":{\"id\":" + quoted(binding.id) +
                    ",\"key\":" + quoted(binding.key) + ",\"sig\":" + quoted(binding.sig) + "},\"sig\":" + quoted(sig);
  if (restarts) out += ",\"restarts\":true";
  return out + "}";
}

bool valid_restart_key(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace kk_link::rtc::signal
