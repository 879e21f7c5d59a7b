#pragma once

#include "server/remote/calls/LinkCall.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelo {

// Duplex messages on a byte stream: a type byte (1 text, 2 binary, 8 close), the payload's
// length as 4 bytes big-endian, then the payload (for close a 2-byte big-endian code and the
// reason in UTF-8).
namespace DuplexWire {

inline constexpr size_t kHeaderSize = 5;

std::string encode(const DuplexMessage& message);

struct Header {
  uint8_t type = 0;
  uint32_t length = 0;
};
Header readHeader(std::string_view fiveBytes);

// The message of a header and its whole payload. Fails (LinkCallError) for a length over
// the limit ("duplex message of <n> bytes is over 1048576"), an unknown type ("unknown duplex
// message type <t>") and a close payload shorter than its code ("close message without a
// code").
DuplexMessage decodePayload(Header header, std::string_view payload);
// Checks only the announced length (before the payload is read).
void checkLength(Header header);

struct Decoded {
  DuplexMessage message;
  size_t consumed = 0;
};
// The first message of `bytes`; nothing while it is incomplete. Fails as decodePayload does.
std::optional<Decoded> decode(std::string_view bytes);

}  // namespace DuplexWire
}  // namespace kelo
