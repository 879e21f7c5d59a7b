#include <gtest/gtest.h>

#include "link/media/wire/AudioDatagram.h"
#include "link/media/client/ClientMedia.h"
#include "link/media/wire/CursorDatagram.h"
#include "link/media/wire/Feedback.h"
#include "link/media/wire/InputDatagram.h"
#include "link/media/wire/VideoHeader.h"

using namespace kk_link_media;
using namespace kk_link_media::client;

namespace {

Bytes cursor(uint8_t stream, uint32_t tseq, uint32_t cseq, std::string json = "{}") {
  Bytes d;
  wire::CursorDatagram::write(d, stream, tseq, cseq, Bytes(json.begin(), json.end()));
  return d;
}

Bytes audio_dg(uint32_t tseq, uint32_t aseq, uint64_t timeUs, std::vector<uint16_t> redundant = {}) {
  static const Bytes packet{1, 2, 3};
  wire::AudioDatagram a;
  a.stream = 1;
  a.tseq = tseq;
  a.aseq = aseq;
  a.timeUs = timeUs;
  a.primary = packet;
  for (uint16_t d : redundant) a.entries.push_back({d, packet});
  Bytes out;
  a.write(out);
  return out;
}

template <class T>
std::vector<T> events_of(ClientMedia& c) {
  std::vector<T> out;
  while (auto e = c.poll_event())
    if (auto* x = std::get_if<T>(&*e)) out.push_back(*x);
  return out;
}

std::vector<std::vector<wire::FeedbackSection>> feedback(ClientMedia& c, Micros now) {
  std::vector<std::vector<wire::FeedbackSection>> out;
  while (auto d = c.poll_transmit(now)) {
    if ((*d)[0] != 0x41) continue;
    auto s = wire::parse_feedback(*d);
    EXPECT_TRUE(s.ok());
    out.push_back(s.value());
  }
  return out;
}

template <class T>
std::vector<T> sections_of(const std::vector<std::vector<wire::FeedbackSection>>& fb) {
  std::vector<T> out;
  for (auto& d : fb)
    for (auto& s : d)
      if (auto* x = std::get_if<T>(&s)) out.push_back(*x);
  return out;
}

}  // namespace

TEST(ClientMediaCursorTest, RepeatsAndOlderUpdatesAreIgnored) {
  ClientMedia c;
  c.handle_datagram(0, cursor(0, 0, 1));
  c.handle_datagram(50'000, cursor(0, 1, 1));
  c.handle_datagram(60'000, cursor(0, 2, 3));
  c.handle_datagram(70'000, cursor(0, 3, 2));
  auto ev = events_of<CursorUpdate>(c);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].cseq, 3u);
  c.open_video(0);
  c.handle_datagram(80'000, cursor(0, 4, 1, ""));
  ev = events_of<CursorUpdate>(c);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(ev[0].json.empty());
}

TEST(ClientMediaCursorTest, ShortDatagramIsTruncatedButItsArrivalCounts) {
  ClientMedia c;
  Bytes d = cursor(0, 7, 1);
  d.resize(9);
  auto r = c.handle_datagram(0, d);
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r), wire::WireError::truncated(10));
  EXPECT_EQ(c.unreadable(), 1u);
  auto reports = sections_of<wire::TransportReport>(feedback(c, 25'000));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].baseTseq, 7u);
}

TEST(ClientMediaAudioTest, GapsAndRedundancy) {
  struct Case {
    std::vector<Bytes> datagrams;
    std::vector<std::tuple<uint32_t, bool, uint32_t>> expected;  // aseq, recovered, gapBefore
  } cases[] = {
      {{audio_dg(0, 1, 20'000), audio_dg(1, 2, 40'000), audio_dg(2, 4, 80'000)}, {{1, false, 0}, {2, false, 0}}},
      {{audio_dg(0, 1, 20'000), audio_dg(1, 2, 40'000), audio_dg(2, 4, 80'000), audio_dg(3, 5, 100'000), audio_dg(4, 6, 120'000)},
       {{1, false, 0}, {2, false, 0}, {4, false, 1}, {5, false, 0}, {6, false, 0}}},
      {{audio_dg(0, 1, 20'000), audio_dg(1, 3, 60'000, {1})}, {{1, false, 0}, {2, true, 0}, {3, false, 0}}},
      {{audio_dg(0, 100, 2'000'000, {1, 2})}, {{100, false, 0}}},
  };
  for (const Case& c : cases) {
    ClientMedia rx;
    for (auto& d : c.datagrams) ASSERT_EQ(rx.handle_datagram(0, d).index(), 0u);
    auto ev = events_of<AudioPacket>(rx);
    ASSERT_EQ(ev.size(), c.expected.size());
    for (size_t i = 0; i < ev.size(); ++i) {
      EXPECT_EQ(ev[i].aseq, std::get<0>(c.expected[i]));
      EXPECT_EQ(ev[i].recovered, std::get<1>(c.expected[i]));
      EXPECT_EQ(ev[i].gapBefore, std::get<2>(c.expected[i]));
    }
  }
}

TEST(ClientMediaAudioTest, PacketDurationAndLossPermille) {
  ClientMedia rx;
  rx.handle_datagram(0, audio_dg(0, 10, 1'000'000));
  rx.handle_datagram(0, audio_dg(1, 12, 1'040'000));
  EXPECT_EQ(rx.audio(1)->packetDuration, 20'000u);
  rx.handle_datagram(0, audio_dg(2, 13, 1'240'000));
  EXPECT_EQ(rx.audio(1)->packetDuration, 20'000u) << "a 200 ms step is no packet duration";

  ClientMedia loss;
  for (uint32_t a : {1, 2, 4, 5}) loss.handle_datagram(0, audio_dg(a, a, a * 20'000));
  EXPECT_EQ(loss.audio(1)->loss_permille(), 200);
  auto reports = sections_of<wire::AudioReport>(feedback(loss, 25'000));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].lossPermille, 200);
}

TEST(ClientMediaIntakeTest, TransportSequenceWrapsForward) {
  ClientMedia c;
  c.handle_datagram(0, cursor(0, 0xFFFFFFFF, 1));
  c.handle_datagram(1000, cursor(0, 0, 2));
  auto reports = sections_of<wire::TransportReport>(feedback(c, 25'000));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].baseTseq, 0xFFFFFFFFu);
  EXPECT_EQ(reports[0].arrivals, (std::vector<uint16_t>{0, 4}));
}

TEST(ClientMediaIntakeTest, LongReportsSplitIntoSections) {
  ClientMedia c;
  c.handle_datagram(0, cursor(0, 0, 1));
  c.handle_datagram(1000, cursor(0, 1001, 2));
  auto reports = sections_of<wire::TransportReport>(feedback(c, 25'000));
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].arrivals.size(), 592u);
  EXPECT_EQ(reports[1].arrivals.size(), 410u);
  EXPECT_EQ(reports[1].refUs, 1000u);
  EXPECT_EQ(c.stats(25'000).mediaMissing, 1000u);
}

TEST(ClientMediaIntakeTest, ClosedStreamsIgnoreDatagrams) {
  ClientMedia c;
  wire::VideoHeader h;
  h.stream = 3;
  h.frame = 1;
  h.k = 1;
  h.shardSize = 2;
  h.flags = wire::kFlagLastBlock;
  Bytes d;
  h.write(d);
  d.resize(22);
  c.close_video(3);
  EXPECT_EQ(c.handle_datagram(0, d).index(), 0u);
  EXPECT_FALSE(c.has_video(3));
  d[1] = 4;
  c.handle_datagram(0, d);
  EXPECT_TRUE(c.has_video(4));
}

TEST(ClientMediaIntakeTest, MedianRtt) {
  ClientMedia c;
  c.set_rtt(0, 10'000);
  c.set_rtt(1, 20'000);
  c.set_rtt(2, 30'000);
  EXPECT_EQ(c.median_rtt(), 20'000u);
}

TEST(ClientMediaInputTest, SizeAndQueueLimits) {
  ClientMedia c;
  EXPECT_EQ(c.send_input(0, wire::InputKind::discrete, Bytes(1189, 'x')).index(), 0u);
  EXPECT_EQ(std::get<InputError>(c.send_input(0, wire::InputKind::discrete, Bytes(1190, 'x'))), InputError::TooLarge);
  for (int i = 1; i < 64; ++i) ASSERT_EQ(c.send_input(0, wire::InputKind::discrete, Bytes{'{', '}'}).index(), 0u);
  EXPECT_EQ(std::get<InputError>(c.send_input(0, wire::InputKind::discrete, Bytes{'{', '}'})), InputError::Overflow);
  EXPECT_EQ(std::get<uint32_t>(c.send_input(0, wire::InputKind::move, Bytes{'{', '}'})), 65u);
  c.set_mtu(0);
  EXPECT_EQ(std::get<InputError>(c.send_input(0, wire::InputKind::move, Bytes{})), InputError::TooLarge);
}

TEST(ClientMediaInputTest, AcknowledgementsRemoveTheAckedPrefix) {
  ClientMedia c;
  for (int i = 0; i < 2; ++i) c.send_input(0, wire::InputKind::discrete, Bytes{'a'});
  c.send_input(0, wire::InputKind::move, Bytes{'m'});
  c.send_input(0, wire::InputKind::discrete, Bytes{'b'});  // seq 4
  auto d = c.poll_transmit(0);
  ASSERT_TRUE(d);
  auto in = wire::InputDatagram::parse(*d);
  ASSERT_TRUE(in.ok());
  ASSERT_EQ(in->events.size(), 4u);
  EXPECT_EQ(in->events[2].kind, wire::InputKind::move);
  c.handle_datagram(30'000, wire::encode_feedback({wire::InputAck{2}}));
  auto acked = events_of<InputAcked>(c);
  ASSERT_EQ(acked.size(), 1u);
  EXPECT_EQ(acked[0].through, 2u);
  c.handle_datagram(31'000, wire::encode_feedback({wire::InputAck{2}}));
  EXPECT_TRUE(events_of<InputAcked>(c).empty());
  EXPECT_EQ(c.stats(40'000).inputN, 2u);
  EXPECT_EQ(*c.stats(40'000).inputP50Ms, 30.0);
}

TEST(ClientMediaInputTest, ResendIntervalFollowsTheRtt) {
  struct Case {
    Micros rtt, interval;
  } cases[] = {{100'000, 25'000}, {20'000, 10'000}};
  for (const Case& k : cases) {
    ClientMedia c;
    c.set_rtt(0, k.rtt);
    c.send_input(0, wire::InputKind::discrete, Bytes{'a'});
    ASSERT_TRUE(c.poll_transmit(0));   // at once
    ASSERT_TRUE(c.poll_transmit(5'000));  // the repeat after a new input
    EXPECT_EQ(c.poll_timeout(5'000), 5'000 + k.interval);
    EXPECT_FALSE(c.poll_transmit(5'000 + k.interval - 1));
    EXPECT_TRUE(c.poll_transmit(5'000 + k.interval));
  }
}

TEST(ClientMediaInputTest, UnacknowledgedInputExpires) {
  ClientMedia c;
  auto seq = std::get<uint32_t>(c.send_input(0, wire::InputKind::discrete, Bytes{'a'}));
  c.poll_transmit(0);
  c.poll_transmit(2'000'000);
  auto failed = events_of<InputFailed>(c);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].seq, seq);
}

TEST(ClientMediaFeedbackTest, NackSectionsAreSentTwice) {
  ClientMedia c;
  c.set_rtt(0, 20'000);
  wire::VideoHeader h;
  h.stream = 0;
  h.frame = 1;
  h.k = 4;
  h.shardSize = 2;
  h.flags = wire::kFlagKey | wire::kFlagLastBlock;
  for (uint16_t i : {0, 3}) {
    h.shardIndex = i;
    Bytes d;
    h.write(d);
    d.resize(22);
    c.handle_datagram(1000, d);
  }
  auto first = sections_of<wire::Nack>(feedback(c, 1000));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].items.size(), 2u);
  EXPECT_LE(*c.poll_timeout(1000), 11'000u);
  EXPECT_TRUE(sections_of<wire::Nack>(feedback(c, 10'999)).empty());
  auto again = sections_of<wire::Nack>(feedback(c, 11'000));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0], first[0]);
}

TEST(MediaStatsTest, PercentileAndSince) {
  EXPECT_EQ(*stats::percentile({5}, 0.3), 5);
  EXPECT_EQ(*stats::percentile({4, 1, 3, 2}, 0.5), 2);
  EXPECT_EQ(*stats::percentile({1, 2, 3, 4}, 0.9), 4);
  EXPECT_FALSE(stats::percentile({}, 0.5));

  stats::MediaStats a, b;
  a.atUs = 1'000'000;
  a.sentBps = 7;
  a.fps = 30;
  a.framesDelivered = 10;
  b = a;
  auto same = b.since(a);
  EXPECT_EQ(same.framesDelivered, 0u);
  EXPECT_EQ(*same.sentBps, 7u);
  EXPECT_EQ(*same.fps, 30);
  b.atUs = 3'000'000;
  b.framesDelivered = 70;
  b.sentBytes = 1000;
  EXPECT_EQ(*b.since(a).fps, 30);
  EXPECT_EQ(*b.since(a).sentBps, 4000u);
  stats::MediaStats fresh;
  EXPECT_EQ(fresh.since(b).framesDelivered, 0u) << "a new engine gives 0, not a wrapped number";

  ClientMedia idle;
  auto s = idle.stats(5'000'000);
  EXPECT_EQ(*s.lossPct, 0);
  EXPECT_FALSE(s.fps);
}

TEST(ProbeReceiverTest, BucketsAndRates) {
  probe::ProbeReceiver p(0);
  p.account(100'000, 1000);
  p.account(900'000, 1000);
  ASSERT_EQ(p.buckets.size(), 4u);
  EXPECT_EQ(p.buckets[1].bytes, 0u);
  EXPECT_EQ(p.buckets[2].bytes, 0u);
  auto s = p.stats(1'000'000);
  EXPECT_EQ(*s.receivedBps, uint64_t(2000 * 8 / 0.8));
  EXPECT_EQ(*s.peakBps, 16'000u);
  EXPECT_FALSE(s.finalBps);
  auto later = p.stats(2'000'000);
  ASSERT_TRUE(later.finalBps);
  EXPECT_EQ(*later.finalBps, 8'000u);

  probe::ProbeReceiver one(0);
  one.account(10, 5);
  EXPECT_FALSE(one.stats(10).receivedBps);
  EXPECT_EQ(one.stats(10).spanUs, 0u);
  EXPECT_FALSE(one.stats(10).peakBps);
}

namespace {

Bytes shard(uint32_t frame, uint8_t block, uint16_t index, uint16_t k, uint16_t m, uint8_t flags) {
  wire::VideoHeader h;
  h.frame = frame;
  h.block = block;
  h.shardIndex = index;
  h.k = k;
  h.m = m;
  h.shardSize = 2;
  h.flags = uint8_t(flags | (index >= k ? wire::kFlagParity : 0));
  Bytes d;
  h.write(d);
  d.resize(22);
  return d;
}

}  // namespace

TEST(ClientMediaFeedbackTest, ManyNackItemsAreCutIntoSections) {
  ClientMedia c;
  for (uint8_t b = 0; b < 4; ++b) {
    uint8_t flags = uint8_t(wire::kFlagKey | (b == 3 ? wire::kFlagLastBlock : 0));
    c.handle_datagram(1000, shard(1, b, 0, 32, 32, flags));
    c.handle_datagram(1000, shard(1, b, 63, 32, 32, flags));  // the block's end: its gap is known at once
  }
  auto nacks = sections_of<wire::Nack>(feedback(c, 1000));
  ASSERT_EQ(nacks.size(), 2u);
  EXPECT_EQ(nacks[0].items.size(), 170u);
  EXPECT_EQ(nacks[1].items.size(), 70u) << "60 items for each of four blocks";
}

TEST(ClientMediaFeedbackTest, LostFramesAreRepeatedForHalfASecond) {
  ClientMedia c;
  c.handle_datagram(0, shard(1, 0, 0, 2, 0, wire::kFlagKey | wire::kFlagLastBlock));
  feedback(c, 0);
  c.handle_timeout(300'000);  // frame 1 has run out of time
  auto lost_in = [&](Micros now) {
    auto reports = sections_of<wire::FrameReport>(feedback(c, now));
    EXPECT_FALSE(reports.empty()) << now;
    return reports.empty() ? std::vector<uint32_t>{} : reports.back().lost;
  };
  EXPECT_EQ(lost_in(300'000), (std::vector<uint32_t>{1}));
  EXPECT_EQ(lost_in(700'000), (std::vector<uint32_t>{1}));
  EXPECT_TRUE(lost_in(900'000).empty());
}

TEST(ClientMediaInputTest, TheLatestMoveReplacesAndTravelsAtMostTwice) {
  ClientMedia c;
  c.send_input(0, wire::InputKind::move, Bytes{'a'});
  uint32_t latest = std::get<uint32_t>(c.send_input(0, wire::InputKind::move, Bytes{'b'}));
  std::vector<uint32_t> carried;
  for (Micros now = 0; now < 100'000; now += 1000)
    while (auto d = c.poll_transmit(now)) {
      auto in = wire::InputDatagram::parse(*d);
      if (!in) continue;
      for (auto& e : in->events) carried.push_back(e.seq);
    }
  EXPECT_EQ(carried, (std::vector<uint32_t>{latest, latest}));
  EXPECT_TRUE(events_of<InputAcked>(c).empty());
  EXPECT_TRUE(events_of<InputFailed>(c).empty());
}
