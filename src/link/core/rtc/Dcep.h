#pragma once

#include <optional>
#include <string>
#include <variant>

#include "link/core/rtc/RtcTypes.h"

namespace kk_link::rtc {

// How a data channel behaves, as the opener asks for it.
struct ChannelConfig {
  std::string label;
  std::string protocol;
  bool ordered = true;
  // Partial reliability by retransmissions; none: reliable.
  std::optional<uint16_t> max_retransmits;
  // Pre-negotiated channels (both sides create them with this id, nothing travels in band).
  std::optional<uint16_t> negotiated_id;
  uint16_t priority = 256;
};

// The Data Channel Establishment Protocol (RFC 8832): DATA_CHANNEL_OPEN and DATA_CHANNEL_ACK
// on the channel's own stream with PPID 50, and the PPIDs of user messages (RFC 8831).
namespace Dcep {

constexpr uint32_t kPpidControl = 50;
constexpr uint32_t kPpidString = 51;
constexpr uint32_t kPpidBinary = 53;
constexpr uint32_t kPpidStringEmpty = 56;
constexpr uint32_t kPpidBinaryEmpty = 57;

struct Open {
  ChannelConfig config;  // negotiated_id stays empty: the stream is the id
};
struct Ack {};
using Message = std::variant<Open, Ack>;

Bytes encode_open(const ChannelConfig& config);
Bytes encode_ack();
// Throws RtcError "DCEP: ..." on a message that is not a well-formed OPEN or ACK.
Message parse(ByteView data);

// The DTLS client takes even stream ids, the server odd ones (RFC 8832 section 6).
inline uint16_t first_stream(bool dtls_client) { return dtls_client ? 0 : 1; }

}  // namespace Dcep

}  // namespace kk_link::rtc
