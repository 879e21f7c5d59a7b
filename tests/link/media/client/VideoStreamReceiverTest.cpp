#include <gtest/gtest.h>

#include "link/media/fec/Fec.h"
#include "link/media/client/VideoStreamReceiver.h"

using namespace kk_link_media;
using namespace kk_link_media::video_rx;
using wire::FrameKind;

namespace {

struct Shard {
  wire::VideoHeader header;
  Bytes payload;
};

// The datagrams of one frame as the sender cuts them, with the parity it is given.
std::vector<Shard> frame_shards(uint32_t number, FrameKind kind, size_t auLen, size_t parity = 0,
                                uint64_t shardSize = 1180, uint32_t recoveryBase = 0) {
  wire::FrameMeta meta;
  meta.kind = kind;
  meta.auLen = uint32_t(auLen);
  meta.recoveryBase = recoveryBase;
  Bytes payload;
  meta.write(payload);
  for (size_t i = 0; i < auLen; ++i) payload.push_back(uint8_t(i * 7 + number));
  auto plan = fec::plan_blocks(payload.size(), shardSize);
  std::vector<Shard> out;
  uint8_t flags = kind == FrameKind::key ? wire::kFlagKey : kind == FrameKind::recovery ? wire::kFlagRecovery : 0;
  for (size_t b = 0; b < plan->size(); ++b) {
    auto& bp = (*plan)[b];
    std::vector<fec::Shard> data;
    for (uint64_t i = 0; i < bp.k; ++i) {
      uint64_t from = bp.offset + i * bp.shard_size, to = std::min(bp.offset + bp.len, from + bp.shard_size);
      fec::Shard s(payload.begin() + long(from), payload.begin() + long(to));
      s.resize(bp.shard_size);
      data.push_back(s);
    }
    auto par = fec::encode_parity(std::span<const fec::Shard>(data), bp.k, parity);
    for (auto& p : par) data.push_back(p);
    for (size_t i = 0; i < data.size(); ++i) {
      Shard s;
      s.header.flags = uint8_t(flags | (i >= bp.k ? wire::kFlagParity : 0) | (b + 1 == plan->size() ? wire::kFlagLastBlock : 0));
      s.header.block = uint8_t(b);
      s.header.frame = number;
      s.header.shardIndex = uint16_t(i);
      s.header.k = uint16_t(bp.k);
      s.header.m = uint16_t(par.size());
      s.header.shardSize = uint16_t(bp.shard_size);
      s.payload = data[i];
      out.push_back(s);
    }
  }
  return out;
}

struct Rx {
  VideoStreamReceiver r{0, VideoSettings{}, 100'000, 100'000};
  std::vector<client::VideoFrame> out;
  void feed(Micros now, const Shard& s) { r.intake(now, s.header, s.payload, out); }
  void feed_all(Micros now, const std::vector<Shard>& shards) {
    for (auto& s : shards) feed(now, s);
  }
};

}  // namespace

TEST(VideoStreamReceiverTest, WaitsForAKeyFrameFirst) {
  Rx rx;
  rx.feed_all(1000, frame_shards(1, FrameKind::delta, 100));
  EXPECT_TRUE(rx.out.empty());
  EXPECT_EQ(rx.r.counters.skipped, 1u);
  rx.feed_all(2000, frame_shards(2, FrameKind::key, 3000));
  ASSERT_EQ(rx.out.size(), 1u);
  EXPECT_EQ(rx.out[0].frame, 2u);
  EXPECT_EQ(rx.out[0].au.size(), 3000u);
  EXPECT_EQ(rx.out[0].au[5], uint8_t(5 * 7 + 2));
  EXPECT_EQ(rx.r.keyframeState, KeyframeState::none);
  rx.feed_all(3000, frame_shards(3, FrameKind::delta, 100));
  EXPECT_EQ(rx.out.size(), 2u);
}

TEST(VideoStreamReceiverTest, FarAheadFramesAreRejected) {
  Rx rx;
  auto far = frame_shards(1 + 100'001, FrameKind::key, 10);
  rx.feed(0, far[0]);
  EXPECT_EQ(rx.r.counters.rejected, 1u);
  auto edge = frame_shards(1 + 100'000, FrameKind::key, 10);
  rx.feed(0, edge[0]);
  EXPECT_EQ(rx.r.counters.rejected, 1u);
  EXPECT_EQ(rx.out.size(), 1u);
}

TEST(VideoStreamReceiverTest, JumpsDeclareLossOrOpenPlaceholders) {
  struct Case {
    uint32_t to;
    uint64_t lost;
    size_t placeholders;
  } cases[] = {{19, 9, 0}, {18, 0, 8}};
  for (const Case& c : cases) {
    Rx rx;
    rx.feed_all(0, frame_shards(9, FrameKind::key, 100));
    ASSERT_EQ(rx.r.head, 10u);
    rx.feed(1000, frame_shards(c.to, FrameKind::delta, 3000)[0]);
    EXPECT_EQ(rx.r.counters.lost, c.lost) << c.to;
    size_t placeholders = 0;
    for (auto& [n, f] : rx.r.frames) placeholders += f.placeholder;
    EXPECT_EQ(placeholders, c.placeholders) << c.to;
  }
}

TEST(VideoStreamReceiverTest, CompleteKeyFrameBehindAGapIsDeliveredAtOnce) {
  Rx rx;
  rx.feed_all(0, frame_shards(1, FrameKind::key, 100));
  rx.feed(1000, frame_shards(2, FrameKind::delta, 3000)[0]);
  rx.feed(1000, frame_shards(3, FrameKind::delta, 3000)[1]);
  rx.feed_all(2000, frame_shards(4, FrameKind::key, 100));
  ASSERT_EQ(rx.out.size(), 2u);
  EXPECT_EQ(rx.out[1].frame, 4u);
  EXPECT_EQ(rx.r.counters.skipped, 2u);
  EXPECT_EQ(rx.r.head, 5u);
}

TEST(VideoStreamReceiverTest, ParityRebuildsLostShards) {
  Rx rx;
  auto shards = frame_shards(1, FrameKind::key, 5000, 2);
  ASSERT_EQ(shards.size(), 7u);
  for (size_t i = 0; i < shards.size(); ++i)
    if (i != 0 && i != 3) rx.feed(0, shards[i]);
  ASSERT_EQ(rx.out.size(), 1u);
  EXPECT_EQ(rx.r.counters.fecRebuilt, 2u);
  EXPECT_EQ(rx.out[0].au[4999], uint8_t(4999 * 7 + 1));
}

TEST(VideoStreamReceiverTest, GapsFromTheEndShardAndFromSilence) {
  Rx rx;
  auto shards = frame_shards(1, FrameKind::key, 3000);
  rx.feed(1000, shards[2]);  // the block's last shard first
  ASSERT_TRUE(rx.r.frames.at(1).blocks[0]->gapAt);
  Rx quiet;
  quiet.feed(1000, shards[0]);
  EXPECT_FALSE(quiet.r.frames.at(1).blocks[0]->gapAt);
  Micros q = quiet.r.quiet_period();
  quiet.r.refresh_quiet(1000 + q);
  EXPECT_EQ(quiet.r.frames.at(1).blocks[0]->gapAt, 1000 + q);
  EXPECT_TRUE(quiet.r.frames.at(1).blocks[0]->silentGap);
}

TEST(VideoStreamReceiverTest, RetransmissionsNeitherClearGapsNorExtendDeadlines) {
  Rx rx;
  auto shards = frame_shards(1, FrameKind::key, 5000);
  rx.feed(1000, shards[0]);
  Micros q = rx.r.quiet_period();
  rx.r.refresh_quiet(1000 + q);
  Micros deadline = rx.r.frames.at(1).deadline;
  Shard retx = shards[1];
  retx.header.flags |= wire::kFlagRetransmit;
  rx.feed(20'000, retx);
  const Frame& f = rx.r.frames.at(1);
  EXPECT_TRUE(f.blocks[0]->gapAt);
  EXPECT_EQ(f.deadline, deadline);
  EXPECT_EQ(rx.r.counters.retxReceived, 1u);
  rx.feed(25'000, shards[2]);
  EXPECT_FALSE(rx.r.frames.at(1).blocks[0]->gapAt) << "fresh data withdraws a silence gap";
  EXPECT_GT(rx.r.frames.at(1).deadline, deadline);
}

TEST(VideoStreamReceiverTest, FreezesCountLongGapsAcrossLostFrames) {
  struct Case {
    uint32_t second;
    uint64_t freezes;
  } cases[] = {{3, 1}, {2, 0}};
  for (const Case& c : cases) {
    Rx rx;
    rx.feed_all(0, frame_shards(1, FrameKind::key, 100));
    if (c.second == 3) {
      rx.feed(1000, frame_shards(2, FrameKind::delta, 3000)[0]);
      rx.r.advance(1'000'000, rx.out);  // frame 2 runs out of time
    }
    rx.feed_all(250'000 + (c.second == 3 ? 1'000'000 : 0), frame_shards(c.second, FrameKind::key, 100));
    EXPECT_EQ(rx.r.counters.freezes, c.freezes) << c.second;
  }
}

TEST(VideoStreamReceiverTest, DerivedTimes) {
  Rx rx;
  EXPECT_EQ(rx.r.nack_wait(), 153'000u);
  EXPECT_EQ(rx.r.margin(), 120'000u);
  EXPECT_EQ(rx.r.completion_wait(), 150'000u);
  rx.r.lossFloor = 0.05;
  rx.r.medianRtt = 300'000;
  EXPECT_EQ(rx.r.completion_wait(), 450'000u);
}

TEST(VideoStreamReceiverTest, NacksMissingShardsAtMostTwice) {
  Rx rx;
  rx.r.latestRtt = rx.r.medianRtt = 20'000;  // room for a second round trip before the deadline
  rx.feed_all(0, frame_shards(1, FrameKind::key, 100));
  auto shards = frame_shards(2, FrameKind::delta, 5000);
  rx.feed(10'000, shards[0]);
  rx.feed(10'000, shards[4]);  // end shard: the gap is noted at once
  auto first = rx.r.collect_nacks(10'000);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].shard, 1);
  EXPECT_TRUE(rx.r.collect_nacks(20'000).empty()) << "within the retransmission wait";
  auto wake = rx.r.next_instant(20'000);
  ASSERT_TRUE(wake);
  EXPECT_GT(*wake, 20'000u);
  EXPECT_LE(*wake, 10'000 + rx.r.nack_wait());
  auto second = rx.r.collect_nacks(10'000 + rx.r.nack_wait());
  EXPECT_EQ(second.size(), 3u);
  EXPECT_TRUE(rx.r.collect_nacks(10'000 + 3 * rx.r.nack_wait()).empty());
  EXPECT_EQ(rx.r.counters.nackedShards, 3u);
}
