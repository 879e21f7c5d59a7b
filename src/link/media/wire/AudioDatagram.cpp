#include "link/media/wire/AudioDatagram.h"

#include "link/media/wire/DatagramHeader.h"

namespace kk_link_media::wire {

Parsed<AudioDatagram> AudioDatagram::parse(ByteView d) {
  if (auto m = check_marker(d, datagram::kAudioChannel); m.index() == 1) return std::get<1>(m);
  if (d.size() < kAudioHeaderSize) return WireError::truncated(kAudioHeaderSize);
  Reader r(d, 1);
  AudioDatagram a;
  a.stream = r.u8();
  uint8_t red = r.u8();
  a.reserved = r.u8();
  a.tseq = r.u32();
  a.aseq = r.u32();
  a.timeUs = r.u64();
  uint16_t len = r.u16();
  if (!r.need(len)) return WireError::truncated(len);
  a.primary = r.take(len);
  a.entries.reserve(red);
  for (int i = 0; i < red; ++i) {
    if (!r.need(2)) return WireError::truncated(2);
    Entry e;
    e.aseqDelta = r.u16();
    if (e.aseqDelta == 0) return WireError::invalid("aseq delta");
    if (!r.need(2)) return WireError::truncated(2);
    uint16_t n = r.u16();
    if (!r.need(n)) return WireError::truncated(n);
    e.packet = r.take(n);
    a.entries.push_back(e);
  }
  if (r.left() != 0) return WireError::invalid("trailing bytes");
  return a;
}

void AudioDatagram::write(Bytes& out) const {
  put8(out, datagram::header_byte(datagram::kAudioChannel));
  put8(out, stream);
  put8(out, uint8_t(entries.size()));
  put8(out, 0);
  put32(out, tseq);
  put32(out, aseq);
  put64(out, timeUs);
  put16(out, uint16_t(primary.size()));
  out.insert(out.end(), primary.begin(), primary.end());
  for (const Entry& e : entries) {
    put16(out, e.aseqDelta);
    put16(out, uint16_t(e.packet.size()));
    out.insert(out.end(), e.packet.begin(), e.packet.end());
  }
}

}  // namespace kk_link_media::wire
