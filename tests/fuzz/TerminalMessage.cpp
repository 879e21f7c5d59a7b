// Feeds arbitrary bytes to the terminal channel as a device would send them: a run of duplex
// messages in their wire form, each text message also read as a resize. Every message read
// must encode back to the very bytes it came from, every refusal must be one of the wire's
// errors, and a size must come only from a {"t": "resize"} object.
#include "server/remote/calls/DuplexWire.h"
#include "server/terminal/LinkTerminal.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool knownError(const std::string& message) {
  return message.rfind("duplex message of ", 0) == 0 || message.rfind("unknown duplex message type ", 0) == 0 ||
         message == "close message without a code";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  while (!bytes.empty()) {
    std::optional<kelo::DuplexWire::Decoded> decoded;
    try {
      decoded = kelo::DuplexWire::decode(bytes);
    } catch (const kelo::LinkCallError& error) {
      if (!knownError(error.what())) std::abort();
      return 0;
    }
    if (!decoded) return 0;  // incomplete: a stream would wait for more
    if (decoded->consumed > bytes.size()) std::abort();
    if (kelo::DuplexWire::encode(decoded->message) != bytes.substr(0, decoded->consumed)) std::abort();
    if (auto* text = std::get_if<kelo::DuplexMessage::Text>(&decoded->message.value)) {
      if (auto resize = kelo::LinkTerminal::parseResize(text->text)) {
        auto json = nlohmann::json::parse(text->text, nullptr, false);
        if (!json.is_object() || json.value("t", "") != "resize") std::abort();
      }
    }
    bytes.remove_prefix(decoded->consumed);
  }
  return 0;
}
