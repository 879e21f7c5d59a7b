#include "link/core/rtc/Dcep.h"

namespace kk_link::rtc::Dcep {

namespace {

constexpr uint8_t kOpen = 0x03;
constexpr uint8_t kAck = 0x02;
constexpr uint8_t kUnorderedBit = 0x80;
constexpr uint8_t kReliable = 0x00;
constexpr uint8_t kRexmit = 0x01;
constexpr uint8_t kTimed = 0x02;

void put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

}  // namespace

Bytes encode_open(const ChannelConfig& c) {
  Bytes b{kOpen, uint8_t((c.max_retransmits ? kRexmit : kReliable) | (c.ordered ? 0 : kUnorderedBit))};
  put16(b, c.priority);
  uint32_t param = c.max_retransmits.value_or(0);
  put16(b, uint16_t(param >> 16));
  put16(b, uint16_t(param));
  put16(b, uint16_t(std::min<size_t>(c.label.size(), 0xFFFF)));
  put16(b, uint16_t(std::min<size_t>(c.protocol.size(), 0xFFFF)));
  b.insert(b.end(), c.label.begin(), c.label.begin() + std::min<size_t>(c.label.size(), 0xFFFF));
  b.insert(b.end(), c.protocol.begin(), c.protocol.begin() + std::min<size_t>(c.protocol.size(), 0xFFFF));
  return b;
}

Bytes encode_ack() { return {kAck}; }

Message parse(ByteView d) {
  if (d.empty()) throw RtcError("DCEP: empty message");
  if (d[0] == kAck) {
    if (d.size() != 1) throw RtcError("DCEP: ACK with a body");
    return Ack{};
  }
  if (d[0] != kOpen) throw RtcError("DCEP: unknown message type");
  if (d.size() < 12) throw RtcError("DCEP: OPEN shorter than its header");
  uint8_t type = d[1];
  uint8_t kind = type & ~kUnorderedBit;
  if (kind != kReliable && kind != kRexmit && kind != kTimed) throw RtcError("DCEP: unknown channel type");
  uint32_t param = uint32_t(be16(d.data() + 4)) << 16 | be16(d.data() + 6);
  size_t label_len = be16(d.data() + 8), protocol_len = be16(d.data() + 10);
  if (d.size() != 12 + label_len + protocol_len) throw RtcError("DCEP: OPEN lengths do not match");
  Open open;
  open.config.ordered = !(type & kUnorderedBit);
  open.config.priority = be16(d.data() + 2);
  // A timed channel is carried as the nearest thing SCTP offers here: no retransmission
  // beyond the first try when its lifetime is 0, else reliable.
  if (kind == kRexmit) open.config.max_retransmits = uint16_t(std::min<uint32_t>(param, 0xFFFF));
  if (kind == kTimed && param == 0) open.config.max_retransmits = 0;
  open.config.label.assign(d.begin() + 12, d.begin() + 12 + label_len);
  open.config.protocol.assign(d.begin() + 12 + label_len, d.end());
  return open;
}

}  // namespace kk_link::rtc::Dcep
