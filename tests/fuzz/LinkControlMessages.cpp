// Feeds arbitrary text to the control-message reader: a message comes only from a JSON
// object with a string "t", keeps the text exactly, and its object and stream number never
// break their promises.
#include "kit/LinkControlMessage.h"
#include "Promise.h"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = kelo::LinkControlMessage::from(text);
  kelo::Json parsed = kelo::parseJson(text);
  bool shaped = !parsed.is_discarded() && parsed.is_object() && parsed.contains("t") && parsed["t"].is_string();
  check(message.has_value() == shaped);
  if (!message) return 0;
  check(message->json == text);
  kelo::Json object = message->object();
  check(object.is_object() && object["t"] == message->type);
  if (auto n = kelo::streamNumber(object)) check(*n >= 1 && *n <= 255);
  kelo::Json rejected = kelo::inputRejected(1, 409, object);
  check(rejected["t"] == "input.rejected" && rejected["status"] == 409 && rejected["seq"] == 1);
  check(rejected["code"].is_string() && rejected["message"].is_string());
  return 0;
}
