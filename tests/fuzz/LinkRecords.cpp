// What a link peer sends as JSON: frame texts, the hello, welcome and binding records, call
// heads and the WebRTC path's bye. The first byte chooses the reader, the rest is the text.
// A reader either gives a value that writes back to the same value, or fails with its own
// typed error.
#include "Promise.h"
#include "link/core/LinkError.h"
#include "link/core/endpoint/Binding.h"
#include "link/core/session/Rpc.h"
#include "link/core/session/Session.h"
#include "link/core/wire/Framing.h"
#include "link/core/wire/JsonRecord.h"
#include "link/core/wire/Records.h"

#include <cstdlib>
#include <string>

using namespace kk_link;

namespace {

// The frame's text read back from its encoding.
std::string frameText(const std::string& frame) {
  check(frame.size() >= 4);
  uint64_t length = uint64_t(uint8_t(frame[0])) << 24 | uint64_t(uint8_t(frame[1])) << 16 |
                    uint64_t(uint8_t(frame[2])) << 8 | uint8_t(frame[3]);
  check(length == frame.size() - 4);
  return frame.substr(4);
}

template <class Read, class Write>
void roundTrip(const std::string& text, Read read, Write write) {
  kelo::Json parsed;
  try {
    parsed = json::parse_strict(text);
  } catch (const json::RecordError&) {
    return;
  }
  try {
    auto value = read(parsed);
    check(read(write(value)) == value);
  } catch (const json::RecordError& e) {
    check(*e.what() != '\0');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 6) {
    case 0: {
      kelo::Json value;
      try {
        value = framing::decode(text);
      } catch (const error::LinkError& e) {
        check(e.kind() == error::ErrorKind::Protocol);
        return 0;
      }
      check(value.is_object());
      try {
        std::string frame = framing::encode(value, framing::kControlLimit);
        check(framing::decode(frameText(frame)) == value);
        check(framing::encode(framing::decode(frameText(frame)), framing::kControlLimit) == frame);
      } catch (const error::LinkError& e) {
        check(e.kind() == error::ErrorKind::InvalidArgument);
      }
      break;
    }
    case 1:
      roundTrip(text, session::read_hello, session::hello_message);
      break;
    case 2:
      roundTrip(text, session::read_welcome, session::welcome_message);
      break;
    case 3:
      roundTrip(text, binding::read_binding, [](const binding::Binding& b) { return binding::to_json(b); });
      break;
    case 4: {
      try {
        kelo::Json head = json::parse_strict(text);
        auto request = rpc::RpcRequest::from_json(head);
        check(rpc::RpcRequest::from_json(request.to_json()) == request);
        if (head.is_object() && head.contains("h")) {
          for (const auto& [name, value] : rpc::headers_from(&head["h"]))
            for (char c : name) check(!(c >= 'A' && c <= 'Z'));
        }
      } catch (const json::RecordError&) {
      } catch (const error::LinkError& e) {
        check(e.kind() == error::ErrorKind::Protocol);
      }
      break;
    }
    case 5: {
      try {
        session::bye_close(json::parse_strict(text));
      } catch (const json::RecordError&) {
      }
      break;
    }
  }
  return 0;
}
