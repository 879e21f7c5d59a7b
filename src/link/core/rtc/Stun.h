#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/core/rtc/RtcTypes.h"

namespace kk_link::rtc {

// STUN messages (RFC 8489) as ICE uses them: Binding requests, responses and indications with
// short-term credentials. Stun owns no state; the ICE agent keeps transactions and keys.
using TransactionId = std::array<uint8_t, 12>;

enum class StunClass : uint8_t { request = 0, indication = 1, success = 2, error = 3 };

namespace stun_attr {
constexpr uint16_t mapped_address = 0x0001;
constexpr uint16_t username = 0x0006;
constexpr uint16_t message_integrity = 0x0008;
constexpr uint16_t error_code = 0x0009;
constexpr uint16_t xor_mapped_address = 0x0020;
constexpr uint16_t priority = 0x0024;
constexpr uint16_t use_candidate = 0x0025;
constexpr uint16_t software = 0x8022;
constexpr uint16_t fingerprint = 0x8028;
constexpr uint16_t ice_controlled = 0x8029;
constexpr uint16_t ice_controlling = 0x802A;
}  // namespace stun_attr

constexpr uint16_t kStunBinding = 0x0001;
constexpr uint32_t kStunCookie = 0x2112A442;

struct StunAttribute {
  uint16_t type = 0;
  Bytes value;
};

struct StunMessage {
  uint16_t method = kStunBinding;
  StunClass cls = StunClass::request;
  TransactionId transaction{};
  // Every attribute before MESSAGE-INTEGRITY and FINGERPRINT, in order. Those two are written
  // by encode() and checked by parse() and check_integrity().
  std::vector<StunAttribute> attributes;

  // Set by parse(): where MESSAGE-INTEGRITY starts in the datagram (0 when absent), and
  // whether a FINGERPRINT was present (parse() has checked it).
  size_t integrity_offset = 0;
  bool has_fingerprint = false;

  const StunAttribute* find(uint16_t type) const;
  void add(uint16_t type, Bytes value);
  void add(uint16_t type, std::string_view text);
  void add_u32(uint16_t type, uint32_t value);
  void add_u64(uint16_t type, uint64_t value);
  std::optional<uint32_t> u32(uint16_t type) const;
  std::optional<uint64_t> u64(uint16_t type) const;
  std::optional<std::string> text(uint16_t type) const;
  // XOR-MAPPED-ADDRESS, or MAPPED-ADDRESS when the XOR form is absent.
  std::optional<SocketAddr> mapped() const;
  // ERROR-CODE as class * 100 + number.
  std::optional<int> error_code() const;
};

namespace Stun {

// The cheap test a demultiplexer runs first (RFC 7983: first byte 0..3, then the cookie).
bool looks_like(ByteView data);

// Parses one datagram; throws RtcError naming what is wrong. A present FINGERPRINT must be the
// last attribute and correct; attributes after MESSAGE-INTEGRITY other than FINGERPRINT are
// ignored, as RFC 8489 says.
StunMessage parse(ByteView data);

// Writes the message, then MESSAGE-INTEGRITY keyed by `key` when one is given (the peer's or
// our ICE password), then FINGERPRINT when asked.
Bytes encode(const StunMessage& message, std::optional<std::string_view> key, bool fingerprint);

// True when `data` (the datagram parse() read into `message`) carries a MESSAGE-INTEGRITY that
// `key` produced.
bool check_integrity(ByteView data, const StunMessage& message, std::string_view key);

// The value of an (XOR-)MAPPED-ADDRESS attribute; with a transaction id the XOR form.
Bytes address_value(const SocketAddr& addr, const TransactionId* xor_with);
std::optional<SocketAddr> read_address(ByteView value, const TransactionId* xor_with);

uint32_t crc32(ByteView data);

}  // namespace Stun

}  // namespace kk_link::rtc
