#include "link/media/wire/FrameMeta.h"

namespace kk_link_media::wire {

Parsed<FrameMeta::View> FrameMeta::parse(ByteView p) {
  // Each byte is judged as soon as it is there, so a short payload still reports a bad field.
  if (p.size() >= 1 && p[0] != 1) return WireError::invalid("meta version");
  if (p.size() >= 2 && p[1] != 1 && p[1] != 2) return WireError::invalid("codec");
  if (p.size() >= 3 && p[2] > 4) return WireError::invalid("frame kind");
  if (p.size() < kFrameMetaSize) return WireError::truncated(kFrameMetaSize);
  Reader r(p, 1);
  View v;
  v.meta.codec = Codec(r.u8());
  v.meta.kind = FrameKind(r.u8());
  r.u8();
  v.meta.width = r.u16();
  v.meta.height = r.u16();
  v.meta.captureUs = r.u64();
  v.meta.recoveryBase = r.u32();
  v.meta.auLen = r.u32();
  if (!r.need(v.meta.auLen)) return WireError::truncated(kFrameMetaSize + size_t(v.meta.auLen));
  v.au = r.take(v.meta.auLen);
  return v;
}

void FrameMeta::write(Bytes& out) const {
  put8(out, 1);
  put8(out, uint8_t(codec));
  put8(out, uint8_t(kind));
  put8(out, 0);
  put16(out, width);
  put16(out, height);
  put64(out, captureUs);
  put32(out, recoveryBase);
  put32(out, auLen);
}

}  // namespace kk_link_media::wire
