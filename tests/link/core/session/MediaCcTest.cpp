#include <gtest/gtest.h>

#include "link/core/session/MediaCc.h"

using namespace kk_link::cc;
using namespace std::chrono_literals;

namespace {

struct FakeBulk : BulkController {
  uint64_t w = 100'000, initial = 12'000;
  std::optional<uint64_t> pacing;
  int congestions = 0;
  uint64_t window() const override { return w; }
  uint64_t initial_window() const override { return initial; }
  CcMetrics metrics() const override { return {w, 50'000, 8'000'000, 20'000, pacing}; }
  void on_congestion(Time, Time, bool) override { ++congestions; }
  std::unique_ptr<BulkController> clone() const override { return std::make_unique<FakeBulk>(*this); }
};

MediaCc make(TargetBitrate t, FakeBulk** bulk = nullptr) {
  auto b = std::make_unique<FakeBulk>();
  if (bulk) *bulk = b.get();
  return MediaCc(std::move(t), 1200, std::move(b));
}

RttEstimate smoothed(Time t) { return {t, t}; }

}  // namespace

TEST(TargetBitrate, StartsAtLeastOne) {
  EXPECT_EQ(TargetBitrate::make(0).get(), 1u);
  auto media = std::make_shared<kk_link_media::TargetRate>(0);
  EXPECT_EQ(TargetBitrate::with_media(media).get(), 1u);
  media->store(2'000'000);
  EXPECT_EQ(TargetBitrate::with_media(media).get(), 2'000'000u);
}

TEST(MediaCc, WindowFollowsTheMediaTargetWhileVideoIsOpen) {
  auto target = TargetBitrate::make(3'500'000);
  FakeBulk* bulk;
  auto cc = make(target, &bulk);
  cc.on_ack(1s, 1s - 40ms, 1200, false, smoothed(40ms));
  EXPECT_EQ(cc.media_window(40ms), 35'000u);
  EXPECT_EQ(cc.window(), 100'000u);
  target.set_video_open(7, true);
  EXPECT_EQ(cc.window(), 35'000u);
  auto m = cc.metrics();
  EXPECT_EQ(m.window, 35'000u);
  EXPECT_FALSE(m.ssthresh);
  EXPECT_FALSE(m.bandwidthBps);
  EXPECT_FALSE(m.minRttUs);
  EXPECT_GE(*m.pacingBps, 3'500'000u);
  target.set_video_open(7, false);
  EXPECT_FALSE(target.video_active());
  EXPECT_EQ(cc.metrics().ssthresh, 50'000u);
}

TEST(MediaCc, InitialWindowAndSmallTargets) {
  auto cc = make(TargetBitrate::make(3'500'000));
  EXPECT_EQ(cc.initial_window(), 291'375u);
  auto tiny = make(TargetBitrate::make(1));
  EXPECT_EQ(tiny.media_window(40ms), 16u * 1200);
  tiny.on_mtu(1400);
  EXPECT_EQ(tiny.media_window(40ms), 16u * 1400);
}

TEST(MediaCc, PacingIsNeverBelowTheTarget) {
  auto media = std::make_shared<kk_link_media::TargetRate>(6'000'000);
  FakeBulk* bulk;
  auto cc = make(TargetBitrate::with_media(media), &bulk);
  EXPECT_EQ(cc.pacing_bps(), 6'000'000u);
  bulk->pacing = 9'000'000;
  EXPECT_EQ(cc.pacing_bps(), 9'000'000u);
}

TEST(MediaCc, PersistentCongestionOnBothSides) {
  auto client = TargetBitrate::make(5'000'000);
  FakeBulk* bulk;
  auto cc = make(client, &bulk);
  cc.on_congestion(1s, 900ms, false);
  EXPECT_EQ(client.get(), 5'000'000u);
  cc.on_congestion(1s, 900ms, true);
  EXPECT_EQ(client.get(), 300'000u);
  EXPECT_EQ(client.persistent_congestion(), 1u);
  EXPECT_EQ(bulk->congestions, 2);

  auto media = std::make_shared<kk_link_media::TargetRate>(1'500'000);
  auto server = TargetBitrate::with_media(media);
  server.set(4'000'000);
  auto scc = make(server);
  scc.on_congestion(1s, 900ms, true);
  EXPECT_EQ(server.own_bps(), 0u);
  EXPECT_EQ(server.get(), 1'500'000u);
}

TEST(MediaCc, AckSamplesLowerTheRttFloor) {
  auto target = TargetBitrate::make(1'000'000);
  auto cc = make(target);
  cc.on_ack(10s, 10s - 25ms, 1200, false, smoothed(30ms));
  cc.on_ack(11s, 11s - 30ms, 1200, false, smoothed(30ms));
  cc.on_ack(12s, 13s, 1200, false, {std::nullopt, 31ms});  // sent "later" than now: zero
  EXPECT_EQ(cc.srtt(), 31ms);
  EXPECT_EQ(target.take_rtt_floor(), 0u);
  EXPECT_FALSE(target.take_rtt_floor());
  cc.on_ack(14s, 14s - 25ms, 1200, false, smoothed(30ms));
  EXPECT_EQ(target.take_rtt_floor(), 25'000u);
  auto copy = cc.clone();
  EXPECT_EQ(copy.srtt(), cc.srtt());
  EXPECT_NE(copy.debug().find("TargetBitrate(TargetInner { bps: 1000000"), std::string::npos);
}
