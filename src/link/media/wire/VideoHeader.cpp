#include "link/media/wire/VideoHeader.h"

#include "link/media/wire/DatagramHeader.h"

namespace kk_link_media::wire {

Parsed<VideoHeader::View> VideoHeader::parse(ByteView d) {
  if (auto m = check_marker(d, datagram::kVideoChannel); m.index() == 1) return std::get<1>(m);
  if (d.size() < kVideoHeaderSize) return WireError::truncated(kVideoHeaderSize);
  Reader r(d, 1);
  View v;
  VideoHeader& h = v.header;
  h.stream = r.u8();
  h.flags = r.u8();
  h.block = r.u8();
  h.tseq = r.u32();
  h.frame = r.u32();
  h.shardIndex = r.u16();
  h.k = r.u16();
  h.m = r.u16();
  h.shardSize = r.u16();
  if (h.k < 1 || h.k > 32) return WireError::invalid("k");
  if (h.m > 32) return WireError::invalid("m");
  if (h.shardIndex >= h.k + h.m) return WireError::invalid("shard index");
  if (h.shardSize == 0 || h.shardSize % 2 != 0 || h.shardSize != d.size() - kVideoHeaderSize)
    return WireError::invalid("shard size");
  if (((h.flags & kFlagParity) != 0) != (h.shardIndex >= h.k)) return WireError::invalid("parity flag");
  v.payload = d.subspan(kVideoHeaderSize);
  return v;
}

void VideoHeader::write(Bytes& out) const {
  put8(out, datagram::header_byte(datagram::kVideoChannel));
  put8(out, stream);
  put8(out, flags);
  put8(out, block);
  put32(out, tseq);
  put32(out, frame);
  put16(out, shardIndex);
  put16(out, k);
  put16(out, m);
  put16(out, shardSize);
}

}  // namespace kk_link_media::wire
