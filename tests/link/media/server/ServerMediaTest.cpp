#include <gtest/gtest.h>

#include <cmath>

#include "link/media/wire/AudioDatagram.h"
#include "link/media/wire/Feedback.h"
#include "link/media/server/ServerMedia.h"
#include "link/media/wire/VideoHeader.h"

using namespace kk_link_media;
using namespace kk_link_media::server;
using video_tx::SendError;
using wire::FrameKind;

namespace {

ServerConfig config_with(uint64_t startBps, uint64_t mtu = 1200) {
  ServerConfig c = ServerConfig::defaults();
  c.rate.startBps = startBps;
  c.mtu = mtu;
  return c;
}

wire::FrameMeta meta(FrameKind kind) {
  wire::FrameMeta m;
  m.kind = kind;
  m.width = 64;
  m.height = 48;
  return m;
}

std::vector<Bytes> drain(ServerMedia& s, Micros now) {
  std::vector<Bytes> out;
  while (auto d = s.poll_transmit(now)) out.push_back(*d);
  return out;
}

uint32_t frame_of(SendResult<uint32_t> r) { return std::get<uint32_t>(r); }

}  // namespace

TEST(ServerMediaFramesTest, FrameNumbersRunFromOneAndRestartOnReopen) {
  ServerMedia s(ServerConfig::defaults());
  Bytes au(100, 7);
  EXPECT_EQ(std::get<SendError>(s.send_frame(0, 1, meta(FrameKind::key), au)), SendError::UnknownStream);
  s.open_video(1);
  EXPECT_EQ(frame_of(s.send_frame(0, 1, meta(FrameKind::key), au)), 1u);
  EXPECT_EQ(frame_of(s.send_frame(1, 1, meta(FrameKind::delta), au)), 2u);
  EXPECT_EQ(frame_of(s.send_frame(2, 1, meta(FrameKind::delta), au)), 3u);
  s.open_video(1);
  EXPECT_EQ(frame_of(s.send_frame(3, 1, meta(FrameKind::delta), au)), 1u);
}

TEST(ServerMediaFramesTest, DatagramSizeLimits) {
  struct Case {
    uint64_t mtu;
    std::optional<SendError> error;
    size_t shardSize;
  } cases[] = {{0, SendError::DatagramTooSmall, 0}, {21, SendError::DatagramTooSmall, 0}, {22, std::nullopt, 2}, {1200, std::nullopt, 1180}};
  for (const Case& c : cases) {
    ServerMedia s(config_with(3'500'000, c.mtu));
    s.open_video(0);
    auto r = s.send_frame(0, 0, meta(FrameKind::key), Bytes(9 * 1180 - 24, 1));
    if (c.error) {
      EXPECT_EQ(std::get<SendError>(r), *c.error) << c.mtu;
      continue;
    }
    auto d = s.poll_transmit(0);
    ASSERT_TRUE(d);
    auto v = wire::VideoHeader::parse(*d);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->header.shardSize, c.shardSize) << c.mtu;
  }
}

TEST(ServerMediaFramesTest, OversizedFrameIsRefusedWithoutTakingANumber) {
  ServerMedia s(ServerConfig::defaults());
  s.open_video(0);
  EXPECT_EQ(std::get<SendError>(s.send_frame(0, 0, meta(FrameKind::key), Bytes(9'666'561 - 24, 0))),
            SendError::BadSize);
  EXPECT_EQ(s.queued_video_bytes(), 0u);
  EXPECT_EQ(frame_of(s.send_frame(0, 0, meta(FrameKind::key), Bytes(9'666'560 - 24, 0))), 1u);
}

TEST(ServerMediaFramesTest, SingleShardFramesAndParity) {
  struct Case {
    FrameKind kind;
    std::vector<uint8_t> flags;
  } cases[] = {
      {FrameKind::delta, {wire::kFlagLastBlock}},
      {FrameKind::key, {wire::kFlagKey | wire::kFlagLastBlock, wire::kFlagKey | wire::kFlagLastBlock | wire::kFlagParity}},
  };
  for (const Case& c : cases) {
    ServerMedia s(ServerConfig::defaults());
    s.open_video(0);
    s.send_frame(0, 0, meta(c.kind), Bytes(100, 3));
    auto out = drain(s, 0);
    ASSERT_EQ(out.size(), c.flags.size());
    for (size_t i = 0; i < out.size(); ++i) {
      auto v = wire::VideoHeader::parse(out[i]);
      ASSERT_TRUE(v.ok());
      EXPECT_EQ(v->header.flags, c.flags[i]);
      EXPECT_EQ(v->header.m, c.flags.size() - 1);
    }
  }
}

TEST(ServerMediaAudioTest, RedundancyFitsTheDatagramSize) {
  struct Case {
    uint64_t mtu;
    size_t red, size;
  } cases[] = {{1300, 2, 1230}, {1200, 1, 826}};
  for (const Case& c : cases) {
    ServerMedia s(config_with(3'500'000, c.mtu));
    s.open_audio(2);
    s.handle_datagram(0, wire::encode_feedback({wire::AudioReport{2, 60}}));
    Bytes pkt(400, 9);
    s.send_audio(0, 2, 0, pkt);
    s.send_audio(0, 2, 20'000, pkt);
    EXPECT_EQ(std::get<uint32_t>(s.send_audio(0, 2, 40'000, pkt)), 2u);
    auto out = drain(s, 0);
    ASSERT_EQ(out.size(), 3u);
    auto a = wire::AudioDatagram::parse(out[2]);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->entries.size(), c.red);
    EXPECT_EQ(out[2].size(), c.size);
    EXPECT_EQ(a->entries[0].aseqDelta, 1);
  }
}

TEST(ServerMediaAudioTest, SizeCheckComesFirstAndCannotWrap) {
  ServerMedia s(config_with(3'500'000, 0));
  EXPECT_EQ(std::get<SendError>(s.send_audio(0, 5, 0, Bytes(10))), SendError::BadSize);
  s.set_mtu(1200);
  EXPECT_EQ(std::get<SendError>(s.send_audio(0, 5, 0, Bytes(1178))), SendError::UnknownStream);
  EXPECT_EQ(std::get<SendError>(s.send_audio(0, 5, 0, Bytes(1179))), SendError::BadSize);
}

TEST(ServerMediaCursorTest, SizeLimitAndLatestUpdateWins) {
  ServerMedia s(ServerConfig::defaults());
  s.send_cursor(0, Bytes(1191, 'x'));
  EXPECT_FALSE(s.poll_transmit(0));
  s.send_cursor(0, Bytes(1190, 'x'));
  s.send_cursor(0, Bytes{'b'});
  auto out = drain(s, 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].back(), 'b');
  s.set_mtu(0);
  s.send_cursor(1, Bytes{});
  EXPECT_FALSE(s.poll_transmit(1));
}

TEST(ServerMediaCursorTest, RepeatsOnceAfterFiftyMilliseconds) {
  ServerMedia s(ServerConfig::defaults());
  const Micros t = 1'000'000;
  s.send_cursor(0, Bytes{'a'});
  auto first = s.poll_transmit(t);
  ASSERT_TRUE(first);
  EXPECT_EQ(get32(&(*first)[6]), 1u);
  EXPECT_EQ(s.poll_timeout(t), t + 50'000);
  s.send_cursor(0, Bytes{'b'});
  auto second = s.poll_transmit(t + 20'000);
  EXPECT_EQ(get32(&(*second)[6]), 2u);
  EXPECT_EQ(s.poll_timeout(t + 20'000), t + 70'000);
  EXPECT_FALSE(s.poll_transmit(t + 69'999));
  auto repeat = s.poll_transmit(t + 70'000);
  ASSERT_TRUE(repeat);
  EXPECT_EQ(get32(&(*repeat)[6]), 2u);
  EXPECT_FALSE(s.poll_transmit(t + 200'000));
}

TEST(ServerMediaStreamsTest, CloseKeepsQueuedDatagrams) {
  ServerMedia s(ServerConfig::defaults());
  s.open_video(4);
  s.send_frame(0, 4, meta(FrameKind::key), Bytes(3000, 1));
  s.close_video(4);
  EXPECT_FALSE(s.has_video(4));
  EXPECT_FALSE(s.frame_rate_cap(4));
  EXPECT_EQ(drain(s, 0).size(), 4u);
}

TEST(ServerMediaStreamsTest, FrameRateCapFollowsAnnouncements) {
  ServerMedia s(config_with(554'017));
  s.open_video(0);
  EXPECT_EQ(*s.frame_rate_cap(0), 60);
  s.set_network(0, 0);
  auto e = s.poll_event();
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<TargetBitrate>(*e).encoderBps, 500'000u);
  EXPECT_EQ(*s.frame_rate_cap(0), 15);
  s.open_video(1);
  EXPECT_EQ(*s.frame_rate_cap(1), 15);
}

TEST(ServerMediaPacingTest, AGateHeldByTheFrameIntervalAloneSaysWhenItOpens) {
  ServerMedia s(config_with(554'017));  // fps cap 15: frames at least 56,667 µs apart
  s.set_network(0, 0);
  s.open_video(0);
  s.send_frame(1'000, 0, meta(FrameKind::key), Bytes(100, 1));
  drain(s, 1'000);
  auto held = s.send_gate(21'000, 0, 0, std::nullopt);
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->open);
  EXPECT_TRUE(held->tooSoon);
  EXPECT_EQ(held->opensIn, std::optional<Micros>(36'667));
  // A full transport holds it too: then nothing tells when it opens.
  EXPECT_FALSE(s.send_gate(21'000, 0, 1'000'000, std::nullopt)->opensIn);
  auto open = s.send_gate(57'667, 0, 0, std::nullopt);
  EXPECT_TRUE(open->open);
  EXPECT_FALSE(open->opensIn);
}

TEST(ServerMediaPacingTest, TheFrameIntervalCountsFromTheGatesOpenThatLetTheFrameBeEncoded) {
  struct Case {
    const char* name;
    std::optional<Micros> lookedAt;  // the gate's "open" before the frame, if asked
    Micros opensAt;
  };
  // fps cap 15: 56,667 µs; the frame is queued at 20,000, after an encode.
  for (const Case& c : {Case{"asked before the encode: from that look", 1'000, 57'667},
                        Case{"not asked: from the queueing", std::nullopt, 76'667},
                        Case{"asked more than an interval before: from the queueing", 0, 76'667}}) {
    SCOPED_TRACE(c.name);
    ServerMedia s(config_with(554'017));
    s.set_network(0, 0);
    s.open_video(0);
    if (c.lookedAt) {
      if (*c.lookedAt == 0) {
        ASSERT_TRUE(s.send_gate(0, 0, 0, std::nullopt)->open);
        s.send_frame(0, 0, meta(FrameKind::key), Bytes(100, 1));
        drain(s, 0);
        ASSERT_TRUE(s.send_gate(56'667, 0, 0, std::nullopt)->open);
        // The frame is then queued 80 ms after that look (a stalled encode): the look is stale.
        s.send_frame(136'667, 0, meta(FrameKind::delta), Bytes(100, 1));
        drain(s, 136'667);
        EXPECT_FALSE(s.send_gate(136'667 + 56'666, 0, 0, std::nullopt)->open);
        EXPECT_TRUE(s.send_gate(136'667 + 56'667, 0, 0, std::nullopt)->open);
        continue;
      }
      ASSERT_TRUE(s.send_gate(*c.lookedAt, 0, 0, std::nullopt)->open);
    }
    s.send_frame(20'000, 0, meta(FrameKind::key), Bytes(100, 1));
    drain(s, 20'000);
    auto held = s.send_gate(c.opensAt - 1, 0, 0, std::nullopt);
    EXPECT_FALSE(held->open);
    EXPECT_EQ(held->opensIn, std::optional<Micros>(1));
    EXPECT_TRUE(s.send_gate(c.opensAt, 0, 0, std::nullopt)->open);
  }
}

TEST(ServerMediaPacingTest, BudgetCapsTheFirstBurst) {
  struct Case {
    uint64_t startBps;
    size_t datagrams;
  } cases[] = {{4'444'445, 5}, {555'556, 2}};  // pacing 8 Mbit/s: 5,000 bytes; 1 Mbit/s: 2,400
  for (const Case& c : cases) {
    ServerMedia s(config_with(c.startBps));
    s.open_video(0);
    s.send_frame(0, 0, meta(FrameKind::delta), Bytes(21 * 1180 - 24, 1));  // 21 full shards
    EXPECT_EQ(drain(s, 0).size(), c.datagrams) << c.startBps;
    auto wake = s.poll_timeout(0);
    ASSERT_TRUE(wake);
    EXPECT_GT(*wake, 0u);
    EXPECT_FALSE(s.poll_transmit(0));
    EXPECT_TRUE(s.poll_transmit(*wake));
  }
}

TEST(ServerMediaPacingTest, PacingRateFollowsTheFrameRateShare) {
  ServerMedia s(config_with(1'000'000));
  EXPECT_EQ(s.pacing_bps(0), 1'800'000u);
  s.open_video(0);
  EXPECT_EQ(s.pacing_bps(0), 1'800'000u);
  ServerMedia capped(config_with(1'300'000 / 0.9025 + 1));
  capped.open_video(0);
  capped.set_network(0, 0);
  ASSERT_EQ(*capped.frame_rate_cap(0), 30);
  double T = capped.rate().target();
  EXPECT_NEAR(double(capped.pacing_bps(0)), T + 0.8 * T * std::sqrt(0.5), 2);
}

TEST(ServerMediaPacingTest, PriorityAndTransportSequence) {
  ServerMedia s(ServerConfig::defaults());
  s.open_video(0);
  s.open_audio(1);
  s.send_frame(0, 0, meta(FrameKind::delta), Bytes(50 * 1180, 1));
  s.send_audio(0, 1, 0, Bytes(100, 2));
  s.handle_datagram(0, Bytes{0x31, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0});  // one discrete input: queues an ack
  auto out = drain(s, 0);
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out[0][0], 0x41) << "the input acknowledgement leaves first, unstamped";
  EXPECT_EQ(out[1][0], 0x21);
  EXPECT_EQ(get32(&out[1][4]), 0u);
  EXPECT_EQ(out[2][0], 0x11);
  EXPECT_EQ(get32(&out[2][4]), 1u);
  EXPECT_EQ(get32(&out[3][4]), 2u);
}

TEST(ServerMediaPacingTest, AnnouncementsFallAtOnceAndRiseAfterTheHold) {
  ServerMedia s(config_with(3'000'000));
  s.open_video(0);
  s.set_network(0, 0);
  ASSERT_EQ(std::get<TargetBitrate>(*s.poll_event()).targetBps, 3'000'000u);
  for (Micros t = 0; t < 1'000'000; t += 1000) s.rate().on_sent(t, 1000);
  s.rate().increase(100'000, 190'000);  // about +10 %, while still in start-up
  s.handle_timeout(100'000);
  s.set_network(100'000, 0);
  EXPECT_FALSE(s.poll_event()) << "a rise waits for the hold";
  EXPECT_EQ(s.poll_timeout(100'000), 200'000u);
  s.handle_timeout(200'000);
  auto rise = s.poll_event();
  ASSERT_TRUE(rise);
  EXPECT_GT(std::get<TargetBitrate>(*rise).targetBps, 3'200'000u);
  s.on_persistent_congestion(210'000);
  auto fall = s.poll_event();
  ASSERT_TRUE(fall);
  EXPECT_EQ(std::get<TargetBitrate>(*fall).targetBps, 300'000u);
}

TEST(ServerMediaPacingTest, SendGate) {
  ServerMedia s(ServerConfig::defaults());
  EXPECT_FALSE(s.send_gate(0, 0, 0, std::nullopt));
  s.open_video(0);
  auto g = s.send_gate(0, 0, 0, std::nullopt);
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->open);
  EXPECT_EQ(g->budget, 3'500'000u / 8 / 60);
  EXPECT_EQ(g->limit, uint64_t(3'500'000.0 / 8 / 60 * 1.5));
  EXPECT_FALSE(s.send_gate(0, 0, 1'000'000, std::nullopt)->open);
  EXPECT_TRUE(s.send_gate(0, 0, 1'000'000, std::nullopt)->overQueue);
  auto space = s.send_gate(0, 0, 0, 100);
  EXPECT_TRUE(space->overSpace);
  EXPECT_FALSE(space->open);
}
