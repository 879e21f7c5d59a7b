#include "link/media/wire/Feedback.h"

#include <algorithm>

#include "link/media/wire/DatagramHeader.h"

namespace kk_link_media::wire {
namespace {

size_t body_size(const FeedbackSection& s) {
  struct {
    size_t operator()(const TransportReport& t) const { return 10 + 2 * t.arrivals.size(); }
    size_t operator()(const Nack& n) const { return 3 + 7 * n.items.size(); }
    size_t operator()(const FrameReport& f) const { return 8 + 4 * f.lost.size(); }
    size_t operator()(const InputAck&) const { return 4; }
    size_t operator()(const AudioReport&) const { return 3; }
  } v;
  return std::visit(v, s);
}

void write_body(Bytes& out, const FeedbackSection& s) {
  if (auto* t = std::get_if<TransportReport>(&s)) {
    put32(out, t->baseTseq);
    put16(out, uint16_t(t->arrivals.size()));
    put32(out, t->refUs);
    for (uint16_t a : t->arrivals) put16(out, a);
  } else if (auto* n = std::get_if<Nack>(&s)) {
    put8(out, n->stream);
    put16(out, uint16_t(n->items.size()));
    for (const NackItem& i : n->items) {
      put32(out, i.frame);
      put8(out, i.block);
      put16(out, i.shard);
    }
  } else if (auto* f = std::get_if<FrameReport>(&s)) {
    put8(out, f->stream);
    put32(out, f->deliveredThrough);
    put16(out, uint16_t(f->lost.size()));
    for (uint32_t l : f->lost) put32(out, l);
    put8(out, f->keyframeRequest ? 1 : 0);
  } else if (auto* a = std::get_if<InputAck>(&s)) {
    put32(out, a->through);
  } else if (auto* r = std::get_if<AudioReport>(&s)) {
    put8(out, r->stream);
    put16(out, r->lossPermille);
  }
}

// Decodes a section body of a known kind; the body must be used exactly.
std::variant<FeedbackSection, WireError> read_body(uint8_t kind, ByteView body) {
  Reader r(body);
  auto bad = WireError::invalid("section length");
  switch (kind) {
    case 1: {
      if (!r.need(10)) return bad;
      TransportReport t;
      t.baseTseq = r.u32();
      uint16_t n = r.u16();
      t.refUs = r.u32();
      if (r.left() != 2 * size_t(n)) return bad;
      t.arrivals.reserve(n);
      for (int i = 0; i < n; ++i) t.arrivals.push_back(r.u16());
      return FeedbackSection(std::move(t));
    }
    case 2: {
      if (!r.need(3)) return bad;
      Nack k;
      k.stream = r.u8();
      uint16_t n = r.u16();
      if (r.left() != 7 * size_t(n)) return bad;
      k.items.reserve(std::min<size_t>(n, 1024));
      for (int i = 0; i < n; ++i) {
        NackItem it;
        it.frame = r.u32();
        it.block = r.u8();
        it.shard = r.u16();
        k.items.push_back(it);
      }
      return FeedbackSection(std::move(k));
    }
    case 3: {
      if (!r.need(7)) return bad;
      FrameReport f;
      f.stream = r.u8();
      f.deliveredThrough = r.u32();
      uint16_t n = r.u16();
      if (r.left() != 4 * size_t(n) + 1) return bad;
      f.lost.reserve(std::min<size_t>(n, 1024));
      for (int i = 0; i < n; ++i) f.lost.push_back(r.u32());
      f.keyframeRequest = (r.u8() & 1) != 0;
      return FeedbackSection(std::move(f));
    }
    case 4:
      if (body.size() != 4) return bad;
      return FeedbackSection(InputAck{r.u32()});
    case 5: {
      if (body.size() != 3) return bad;
      AudioReport a;
      a.stream = r.u8();
      a.lossPermille = r.u16();
      return FeedbackSection(a);
    }
  }
  return bad;
}

}  // namespace

size_t section_size(const FeedbackSection& s) { return 3 + body_size(s); }

Parsed<std::vector<FeedbackSection>> parse_feedback(ByteView d) {
  if (auto m = check_marker(d, datagram::kFeedbackChannel); m.index() == 1) return std::get<1>(m);
  if (d.size() < 2) return WireError::truncated(2);
  Reader r(d, 1);
  uint8_t count = r.u8();
  std::vector<FeedbackSection> out;
  for (int i = 0; i < count; ++i) {
    if (!r.need(1)) return WireError::truncated(1);
    uint8_t kind = r.u8();
    if (!r.need(2)) return WireError::truncated(2);
    uint16_t len = r.u16();
    if (!r.need(len)) return WireError::truncated(len);
    ByteView body = r.take(len);
    if (kind < 1 || kind > 5) continue;  // a kind from a newer peer: counted, skipped
    auto s = read_body(kind, body);
    if (s.index() == 1) return std::get<1>(s);
    out.push_back(std::move(std::get<0>(s)));
  }
  if (r.left() != 0) return WireError::invalid("trailing bytes");
  return out;
}

Bytes encode_feedback(const std::vector<FeedbackSection>& sections) {
  size_t n = std::min<size_t>(sections.size(), 255);
  Bytes out;
  put8(out, datagram::header_byte(datagram::kFeedbackChannel));
  put8(out, uint8_t(n));
  for (size_t i = 0; i < n; ++i) {
    const FeedbackSection& s = sections[i];
    put8(out, uint8_t(s.index() + 1));
    size_t lenAt = out.size();
    put16(out, 0);
    write_body(out, s);
    size_t len = out.size() - lenAt - 2;
    out[lenAt] = uint8_t(len >> 8);
    out[lenAt + 1] = uint8_t(len);
  }
  return out;
}

}  // namespace kk_link_media::wire
