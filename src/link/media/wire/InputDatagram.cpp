#include "link/media/wire/InputDatagram.h"

#include <algorithm>

#include "link/media/wire/DatagramHeader.h"

namespace kk_link_media::wire {

Parsed<InputDatagram> InputDatagram::parse(ByteView d) {
  if (auto m = check_marker(d, datagram::kInputChannel); m.index() == 1) return std::get<1>(m);
  if (d.size() < 4) return WireError::truncated(4);
  Reader r(d, 1);
  InputDatagram in;
  in.reserved = r.u8();
  uint16_t count = r.u16();
  // A false count must not force a large allocation before the bytes are checked.
  in.events.reserve(std::min<size_t>(count, 256));
  for (int i = 0; i < count; ++i) {
    if (!r.need(4)) return WireError::truncated(4);
    Event e;
    e.seq = r.u32();
    if (!r.need(1)) return WireError::truncated(1);
    uint8_t kind = r.u8();
    if (kind > 1) return WireError::invalid("input kind");
    e.kind = InputKind(kind);
    if (!r.need(2)) return WireError::truncated(2);
    uint16_t n = r.u16();
    if (!r.need(n)) return WireError::truncated(n);
    e.json = r.take(n);
    in.events.push_back(e);
  }
  if (r.left() != 0) return WireError::invalid("trailing bytes");
  return in;
}

void InputDatagram::write(Bytes& out) const {
  put8(out, datagram::header_byte(datagram::kInputChannel));
  put8(out, 0);
  put16(out, uint16_t(events.size()));
  for (const Event& e : events) {
    put32(out, e.seq);
    put8(out, uint8_t(e.kind));
    put16(out, uint16_t(e.json.size()));
    out.insert(out.end(), e.json.begin(), e.json.end());
  }
}

}  // namespace kk_link_media::wire
