#include <gtest/gtest.h>

#include <set>

#include "link/media/wire/Feedback.h"
#include "link/media/wire/InputDatagram.h"
#include "link/media/server/ServerMedia.h"
#include "link/media/wire/VideoHeader.h"

using namespace kk_link_media;
using namespace kk_link_media::server;
using wire::FrameKind;

namespace {

wire::FrameMeta meta(FrameKind kind) {
  wire::FrameMeta m;
  m.kind = kind;
  return m;
}

// Everything queued, sent as the pacing allows from now on.
std::vector<Bytes> drain(ServerMedia& s, Micros now) {
  std::vector<Bytes> out;
  for (Micros t = now;; t += 1000) {
    while (auto d = s.poll_transmit(t)) out.push_back(*d);
    if (s.queued_video_bytes() == 0) return out;
  }
}

template <class T>
std::vector<T> events_of(ServerMedia& s) {
  std::vector<T> out;
  while (auto e = s.poll_event())
    if (auto* x = std::get_if<T>(&*e)) out.push_back(*x);
  return out;
}

Bytes nack(uint8_t stream, std::vector<wire::NackItem> items) {
  return wire::encode_feedback({wire::Nack{stream, std::move(items)}});
}

Bytes input(std::vector<std::pair<uint32_t, wire::InputKind>> events) {
  static const Bytes json{'{', '}'};
  wire::InputDatagram d;
  for (auto& [seq, kind] : events) d.events.push_back({seq, kind, json});
  Bytes out;
  d.write(out);
  return out;
}

struct Sender {
  ServerMedia s{ServerConfig::defaults()};
  Sender() { s.open_video(0); }
  // A frame whose shards are already on the wire.
  uint32_t sent_frame(Micros now, FrameKind kind, size_t au = 100) {
    uint32_t n = std::get<uint32_t>(s.send_frame(now, 0, meta(kind), Bytes(au, 1)));
    drain(s, now);
    return n;
  }
};

}  // namespace

TEST(ServerMediaFeedbackTest, TransportReportsCountEachDatagramOnce) {
  Sender x;
  x.sent_frame(0, FrameKind::key, 10 * 1180);
  ASSERT_EQ(x.s.total_bytes_sent() > 0, true);
  wire::TransportReport r{0, 5000, std::vector<uint16_t>(12, 4)};
  r.arrivals[3] = wire::kNotReceived;
  x.s.handle_datagram(50'000, wire::encode_feedback({r}));
  EXPECT_EQ(x.s.rate().total_received(), 11u);
  EXPECT_EQ(x.s.rate().total_lost(), 1u);
  x.s.handle_datagram(60'000, wire::encode_feedback({r}));
  EXPECT_EQ(x.s.rate().total_received() + x.s.rate().total_lost(), 12u) << "a repeated range adds nothing";
  auto st = x.s.stats(60'000);
  EXPECT_NEAR(*st.lossPct, 100.0 / 12, 1e-9);
}

TEST(ServerMediaFeedbackTest, NackRangesRetransmitBlocks) {
  struct Case {
    uint8_t block;
    uint16_t shard;
    std::set<uint8_t> blocks;
  } cases[] = {{2, wire::kNackWholeBlock, {2}}, {0, wire::kNackBlockAndLater, {0, 1, 2}}, {1, 0, {1}}};
  for (const Case& c : cases) {
    Sender x;
    uint32_t f = x.sent_frame(0, FrameKind::key, 80 * 1180);  // three blocks
    x.s.handle_datagram(300'000, nack(0, {{f, c.block, c.shard}}));
    std::set<uint8_t> seen;
    for (auto& d : drain(x.s, 300'000)) {
      auto v = wire::VideoHeader::parse(d);
      ASSERT_TRUE(v.ok());
      EXPECT_TRUE(v->header.flags & wire::kFlagRetransmit);
      EXPECT_EQ(bool(v->header.flags & wire::kFlagLastBlock), v->header.block == 2);
      seen.insert(v->header.block);
    }
    EXPECT_EQ(seen, c.blocks);
  }
}

TEST(ServerMediaFeedbackTest, NackHoldoffFollowsTheRtt) {
  Sender x;
  x.s.set_rtt(0, 30'000);
  uint32_t f = x.sent_frame(0, FrameKind::key);
  auto count = [&](Micros now) {
    x.s.handle_datagram(now, nack(0, {{f, 0, 0}}));
    return drain(x.s, now).size();
  };
  EXPECT_EQ(count(1000), 1u);
  EXPECT_EQ(count(10'000), 0u);
  EXPECT_EQ(count(16'000), 1u);
  EXPECT_EQ(x.s.video(0)->retransmittedShards, 2u);
}

TEST(ServerMediaFeedbackTest, NackForAFrameNoLongerKeptAsksForRecovery) {
  Sender x;
  x.sent_frame(0, FrameKind::key);
  uint32_t f = x.sent_frame(10'000, FrameKind::delta);
  x.sent_frame(700'000, FrameKind::delta);
  x.s.handle_datagram(700'000, nack(0, {{f, 0, 0}}));
  auto r = events_of<RecoveryNeeded>(x.s);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_FALSE(r[0].lastDelivered);
  x.s.handle_datagram(1'200'000, nack(0, {{f, 0, 0}}));
  EXPECT_TRUE(events_of<RecoveryNeeded>(x.s).empty());
}

TEST(ServerMediaFeedbackTest, FrameReports) {
  Sender x;
  x.sent_frame(0, FrameKind::delta);                 // 1
  uint32_t key = x.sent_frame(0, FrameKind::key);    // 2
  x.sent_frame(0, FrameKind::delta);                 // 3
  auto report = [&](Micros now, uint32_t through, std::vector<uint32_t> lost) {
    x.s.handle_datagram(now, wire::encode_feedback({wire::FrameReport{0, through, lost, false}}));
  };
  report(1000, 4, {});
  report(1000, 0, {});
  EXPECT_TRUE(events_of<FrameDelivered>(x.s).empty());
  report(1000, 2, {});
  EXPECT_EQ(events_of<FrameDelivered>(x.s), (std::vector<FrameDelivered>{{0, 2}}));
  report(2000, 2, {1});
  EXPECT_EQ(x.s.video(0)->lostFrames, 1u);
  EXPECT_TRUE(events_of<RecoveryNeeded>(x.s).empty()) << "frame 1 is before the last key frame " << key;
  report(3000, 2, {3});
  auto rec = events_of<RecoveryNeeded>(x.s);
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].lastDelivered, 2u);
}

TEST(ServerMediaFeedbackTest, KeyframeRequestsAreSpaced) {
  Sender x;
  x.s.request_keyframe(0, 0);
  x.s.request_keyframe(500'000, 0);
  EXPECT_EQ(events_of<KeyframeNeeded>(x.s).size(), 1u);
  x.sent_frame(600'000, FrameKind::key);
  x.s.handle_datagram(700'000, wire::encode_feedback({wire::FrameReport{0, 0, {}, true}}));
  EXPECT_EQ(events_of<KeyframeNeeded>(x.s).size(), 1u);
}

TEST(ServerMediaFeedbackTest, InputIsOrderedDeduplicatedAndAcknowledged) {
  using K = wire::InputKind;
  ServerMedia s(ServerConfig::defaults());
  s.handle_datagram(0, input({{4, K::discrete}}));
  events_of<InputReceived>(s);
  drain(s, 0);
  Bytes d = input({{7, K::discrete}, {5, K::discrete}, {6, K::discrete}});
  for (int round = 0; round < 2; ++round) {
    s.handle_datagram(1000, d);
    auto ev = events_of<InputReceived>(s);
    if (round == 0) {
      ASSERT_EQ(ev.size(), 3u);
      EXPECT_EQ(ev[0].event.seq, 5u);
      EXPECT_EQ(ev[2].event.seq, 7u);
    } else {
      EXPECT_TRUE(ev.empty());
    }
    auto ack = drain(s, 1000);
    ASSERT_EQ(ack.size(), 1u);
    auto sections = wire::parse_feedback(ack[0]);
    EXPECT_EQ(std::get<wire::InputAck>(sections->front()).through, 7u);
  }
  s.handle_datagram(2000, input({{10, K::discrete}}));
  s.handle_datagram(2000, input({{9, K::move}}));
  auto ev = events_of<InputReceived>(s);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].event.seq, 10u);
}

TEST(ServerMediaFeedbackTest, AudioReportsSetTheRedundancyDepth) {
  struct Case {
    uint16_t permille;
    uint8_t depth;
  } cases[] = {{4, 0}, {5, 1}, {49, 1}, {50, 2}, {1000, 2}};
  for (const Case& c : cases) {
    ServerMedia s(ServerConfig::defaults());
    s.open_audio(1);
    s.handle_datagram(0, wire::encode_feedback({wire::AudioReport{1, c.permille}}));
    EXPECT_EQ(s.audio(1)->redundancyDepth, c.depth) << c.permille;
    EXPECT_EQ(*s.stats(0).audioRed, c.depth);
  }
}

TEST(ServerMediaFeedbackTest, MalformedDatagramsAreRefused) {
  ServerMedia s(ServerConfig::defaults());
  EXPECT_EQ(std::get<1>(s.handle_datagram(0, Bytes{})), wire::WireError::truncated(1));
  EXPECT_EQ(std::get<1>(s.handle_datagram(0, Bytes{0x11, 0})), wire::WireError::wrong_channel(1));
  EXPECT_EQ(std::get<1>(s.handle_datagram(0, Bytes{0x40})), wire::WireError::bad_marker(0));
  EXPECT_EQ(s.handle_datagram(0, Bytes{0x41, 1}).index(), 1u);
}

TEST(ServerMediaFeedbackTest, TracesFinishWhenDeliveredOrAged) {
  Sender x;
  uint32_t f = x.sent_frame(0, FrameKind::key);
  EXPECT_TRUE(x.s.take_tx_traces(0).empty());
  uint32_t g = x.sent_frame(1000, FrameKind::delta);
  x.s.handle_datagram(5000, wire::encode_feedback({wire::FrameReport{0, f, {}, false}}));
  auto t = x.s.take_tx_traces(5000);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].frame, f);
  EXPECT_EQ(t[0].deliveredUs, 5000u);
  EXPECT_EQ(t[0].firstOutUs, 0u);
  auto aged = x.s.take_tx_traces(3'001'000);
  ASSERT_EQ(aged.size(), 1u);
  EXPECT_EQ(aged[0].frame, g);
  EXPECT_FALSE(aged[0].deliveredUs);
}

TEST(ServerMediaFeedbackTest, ReportReferenceTimesWidenAcrossTheWrap) {
  ServerMedia s(ServerConfig::defaults());
  s.open_audio(0);
  for (int i = 0; i < 3; ++i) s.send_audio(0, 0, 0, Bytes(10));
  drain(s, 0);
  auto report = [&](uint32_t base, uint32_t ref) {
    s.handle_datagram(1000, wire::encode_feedback({wire::TransportReport{base, ref, {0}}}));
    return s.rate().owd_buckets().back().start;
  };
  EXPECT_EQ(report(0, 0xFFFFF000u), 0xFFFFF000ull / 100'000 * 100'000);
  EXPECT_EQ(report(1, 0x00001000u), (0x100000000ull + 0x1000) / 100'000 * 100'000) << "widened past 2^32";
  EXPECT_EQ(report(2, 0x00000800u), (0x100000000ull + 0x800) / 100'000 * 100'000) << "a little in the past";
  EXPECT_EQ(s.rate().total_received(), 3u);
}

TEST(ServerMediaFeedbackTest, AFramesLastShardGoesOnceMoreWhenNothingFollowsItWithLossMeasuredOrAlone) {
  struct Case {
    const char* name;
    bool lossy;
    bool nextFrame;  // another frame queued 1 ms after
    size_t repeats;
    size_t bytes = 100;  // one datagram; 1,500: two and their parity, within one pacing cap
  } cases[] = {{"no loss measured, several datagrams: nothing more", false, false, 0, 1500},
               {"no loss measured, a frame of one datagram: that one again 3 ms after it", false, false, 1},
               {"loss measured: the last shard again 3 ms after it", true, false, 1, 1500},
               {"loss measured, one data shard and its parity: the parity again", true, false, 1},
               {"loss measured, the next frame follows: only its own tail goes again", true, true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sender x;
    x.sent_frame(0, FrameKind::key, 10 * 1180);
    wire::TransportReport r{0, 5000, std::vector<uint16_t>(12, 4)};
    if (c.lossy) r.arrivals[3] = wire::kNotReceived;
    x.s.handle_datagram(50'000, wire::encode_feedback({r}));
    const Micros t0 = 100'000;
    uint32_t f = std::get<uint32_t>(x.s.send_frame(t0, 0, meta(FrameKind::delta), Bytes(c.bytes, 1)));
    std::vector<Bytes> first;
    while (auto d = x.s.poll_transmit(t0)) first.push_back(*d);
    ASSERT_EQ(first.size() > 1, c.lossy || c.bytes > 1000) << first.size() << " datagrams";
    auto last = wire::VideoHeader::parse(first.back());
    ASSERT_TRUE(last.ok());
    Micros tailAt = t0 + 3'000;
    if (c.nextFrame) {
      f = std::get<uint32_t>(x.s.send_frame(t0 + 1'000, 0, meta(FrameKind::delta), Bytes(100, 1)));
      while (x.s.poll_transmit(t0 + 1'000)) {
      }
      tailAt = t0 + 4'000;
    }
    EXPECT_FALSE(x.s.poll_transmit(tailAt - 1));
    if (c.repeats) {
      EXPECT_EQ(x.s.poll_timeout(tailAt - 1), std::optional<Micros>(tailAt));
    }
    std::vector<wire::VideoHeader> again;
    for (Micros t = tailAt; t <= t0 + 20'000; t += 1'000)
      while (auto d = x.s.poll_transmit(t)) again.push_back(wire::VideoHeader::parse(*d)->header);
    ASSERT_EQ(again.size(), c.repeats);
    for (const auto& h : again) {
      EXPECT_EQ(h.frame, f);
      EXPECT_EQ(h.block, last->header.block);
      EXPECT_EQ(h.shardIndex, last->header.shardIndex);
      EXPECT_TRUE(h.flags & wire::kFlagRetransmit);
    }
  }
}
