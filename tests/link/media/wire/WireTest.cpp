#include <gtest/gtest.h>

#include "link/media/wire/AudioDatagram.h"
#include "link/media/wire/CursorDatagram.h"
#include "link/media/wire/Feedback.h"
#include "link/media/wire/FrameMeta.h"
#include "link/media/wire/InputDatagram.h"
#include "link/media/wire/VideoHeader.h"

using namespace kk_link_media;
using namespace kk_link_media::wire;

namespace {

Bytes video(uint16_t k, uint16_t m, uint16_t index, uint8_t flags, uint16_t shardSize, size_t payload) {
  VideoHeader h;
  h.stream = 3;
  h.flags = flags;
  h.block = 2;
  h.tseq = 0x01020304;
  h.frame = 77;
  h.shardIndex = index;
  h.k = k;
  h.m = m;
  h.shardSize = shardSize;
  Bytes d;
  h.write(d);
  d.resize(d.size() + payload, 0xAB);
  return d;
}

std::string field_of(const WireError& e) { return e.kind == WireError::Kind::Invalid ? e.field : "?"; }

}  // namespace

TEST(VideoHeaderTest, RoundTrip) {
  Bytes d = video(4, 2, 5, kFlagParity | kFlagLastBlock, 6, 6);
  auto v = VideoHeader::parse(d);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->header.stream, 3);
  EXPECT_EQ(v->header.block, 2);
  EXPECT_EQ(v->header.tseq, 0x01020304u);
  EXPECT_EQ(v->header.frame, 77u);
  EXPECT_EQ(v->header.shardIndex, 5);
  EXPECT_EQ(v->header.k, 4);
  EXPECT_EQ(v->header.m, 2);
  EXPECT_EQ(v->payload.size(), 6u);
}

TEST(VideoHeaderTest, MalformedHeadersNameTheirField) {
  struct Case {
    Bytes datagram;
    const char* field;
  } cases[] = {
      {video(1, 0, 0, 0, 0, 0), "shard size"},
      {video(1, 0, 0, 0, 1, 1), "shard size"},
      {video(1, 0, 0, 0, 4, 2), "shard size"},
      {video(0, 99, 99, 0, 1, 1), "k"},
      {video(33, 0, 0, 0, 2, 2), "k"},
      {video(1, 33, 0, 0, 2, 2), "m"},
      {video(2, 1, 3, kFlagParity, 2, 2), "shard index"},
      {video(2, 1, 0, kFlagParity, 2, 2), "parity flag"},
      {video(2, 1, 2, 0, 2, 2), "parity flag"},
  };
  for (const Case& c : cases) {
    auto v = VideoHeader::parse(c.datagram);
    ASSERT_FALSE(v.ok()) << c.field;
    EXPECT_EQ(field_of(v.error()), c.field);
  }
}

TEST(VideoHeaderTest, MarkerChecks) {
  EXPECT_EQ(VideoHeader::parse(Bytes{}).error(), WireError::truncated(1));
  EXPECT_EQ(VideoHeader::parse(Bytes{0x12}).error(), WireError::bad_marker(2));
  EXPECT_EQ(VideoHeader::parse(Bytes{0x21, 0}).error(), WireError::wrong_channel(2));
  EXPECT_EQ(VideoHeader::parse(Bytes{0x11, 0, 0}).error(), WireError::truncated(20));
}

TEST(FrameMetaTest, RoundTripIgnoresPadding) {
  FrameMeta m{Codec::hevc, FrameKind::recovery, 1920, 1080, 123456789012ull, 42, 3};
  Bytes p;
  m.write(p);
  p.insert(p.end(), {1, 2, 3, 0, 0, 0});
  auto v = FrameMeta::parse(p);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->meta, m);
  EXPECT_EQ(Bytes(v->au.begin(), v->au.end()), (Bytes{1, 2, 3}));
}

TEST(FrameMetaTest, ChecksEachByteAsSoonAsItIsThere) {
  EXPECT_EQ(field_of(FrameMeta::parse(Bytes{2}).error()), "meta version");
  EXPECT_EQ(field_of(FrameMeta::parse(Bytes{1, 3}).error()), "codec");
  EXPECT_EQ(field_of(FrameMeta::parse(Bytes{1, 1, 5}).error()), "frame kind");
  EXPECT_EQ(FrameMeta::parse(Bytes{1, 1, 4}).error(), WireError::truncated(24));
  FrameMeta m;
  m.auLen = 10;
  Bytes p;
  m.write(p);
  p.resize(33);
  EXPECT_EQ(FrameMeta::parse(p).error(), WireError::truncated(34));
}

TEST(AudioDatagramTest, RoundTripWithRedundancy) {
  Bytes p1{1, 2, 3}, p2{4}, p3{5, 6};
  AudioDatagram a;
  a.stream = 1;
  a.aseq = 10;
  a.timeUs = 999;
  a.primary = p1;
  a.entries = {{1, p2}, {2, p3}};
  Bytes d;
  a.write(d);
  EXPECT_EQ(d.size(), 22u + 3 + 4 + 1 + 4 + 2);
  auto v = AudioDatagram::parse(d);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->aseq, 10u);
  EXPECT_EQ(v->timeUs, 999u);
  ASSERT_EQ(v->entries.size(), 2u);
  EXPECT_EQ(v->entries[1].aseqDelta, 2);
  EXPECT_EQ(Bytes(v->entries[1].packet.begin(), v->entries[1].packet.end()), p3);

  Bytes trailing = d;
  trailing.push_back(0);
  EXPECT_EQ(field_of(AudioDatagram::parse(trailing).error()), "trailing bytes");
  Bytes zeroDelta = d;
  zeroDelta[22 + 3] = 0;
  zeroDelta[22 + 4] = 0;
  EXPECT_EQ(field_of(AudioDatagram::parse(zeroDelta).error()), "aseq delta");
}

TEST(InputDatagramTest, RoundTripAndMalformed) {
  Bytes j1{'{', '}'}, j2{'[', ']'};
  InputDatagram in;
  in.events = {{7, InputKind::discrete, j1}, {8, InputKind::move, j2}};
  Bytes d;
  in.write(d);
  auto v = InputDatagram::parse(d);
  ASSERT_TRUE(v.ok());
  ASSERT_EQ(v->events.size(), 2u);
  EXPECT_EQ(v->events[1].seq, 8u);
  EXPECT_EQ(v->events[1].kind, InputKind::move);

  Bytes badKind = d;
  badKind[4 + 4] = 2;
  EXPECT_EQ(field_of(InputDatagram::parse(badKind).error()), "input kind");
  EXPECT_EQ(field_of(InputDatagram::parse(Bytes{0x31, 0, 0, 0, 9}).error()), "trailing bytes");
  EXPECT_EQ(InputDatagram::parse(Bytes{0x31, 0, 0xFF, 0xFF}).error(), WireError::truncated(4));
}

TEST(CursorDatagramTest, Layout) {
  Bytes json{'x'};
  Bytes d;
  CursorDatagram::write(d, 2, 0x0A0B0C0D, 5, json);
  EXPECT_EQ(d, (Bytes{0x51, 2, 0x0A, 0x0B, 0x0C, 0x0D, 0, 0, 0, 5, 'x'}));
}

TEST(FeedbackTest, RoundTripEverySection) {
  std::vector<FeedbackSection> s = {
      TransportReport{100, 5000, {0, 3, kNotReceived}},
      Nack{1, {{9, 0, 3}, {9, 1, kNackWholeBlock}}},
      FrameReport{1, 8, {5, 6}, true},
      InputAck{44},
      AudioReport{2, 200},
  };
  Bytes d = encode_feedback(s);
  size_t expected = 2;
  for (auto& x : s) expected += section_size(x);
  EXPECT_EQ(d.size(), expected);
  auto v = parse_feedback(d);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.value(), s);
}

TEST(FeedbackTest, EdgeCases) {
  auto empty = parse_feedback(Bytes{0x41, 0});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(field_of(parse_feedback(Bytes{0x41, 0, 0}).error()), "trailing bytes");
  EXPECT_EQ(parse_feedback(Bytes{0x41, 1}).error(), WireError::truncated(1));

  // An unknown kind is skipped and the rest still parses.
  Bytes d{0x41, 2, 9, 0, 3, 1, 2, 3};
  Bytes ack = encode_feedback({InputAck{7}});
  d.insert(d.end(), ack.begin() + 2, ack.end());
  auto v = parse_feedback(d);
  ASSERT_TRUE(v.ok());
  ASSERT_EQ(v->size(), 1u);
  EXPECT_EQ(std::get<InputAck>(v->front()).through, 7u);

  // A NACK section one byte longer than its items.
  Bytes nack = encode_feedback({Nack{1, {{1, 0, 0}}}});
  nack[4] += 1;
  nack.push_back(0);
  EXPECT_EQ(field_of(parse_feedback(nack).error()), "section length");

  std::vector<FeedbackSection> many(300, InputAck{1});
  Bytes big = encode_feedback(many);
  EXPECT_EQ(big[1], 255);
  EXPECT_EQ(big.size(), 2u + 255 * 7);
}
