#include <gtest/gtest.h>

#include "link/core/session/RttWindow.h"
#include "link/core/session/StatsSnapshot.h"

using namespace kk_link::stats;
using namespace std::chrono_literals;

TEST(RttWindow, SummaryPercentilesAndWindowEdge) {
  RttWindow w;
  auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  EXPECT_FALSE(w.summary_opt());
  EXPECT_EQ(w.summary().p50, 0.0);
  for (int ms : {10, 20, 30, 40}) w.push(t0, std::chrono::milliseconds(ms));
  auto s = w.summary();
  EXPECT_EQ(s.min, 10);
  EXPECT_EQ(s.p50, 30);
  EXPECT_EQ(s.p90, 40);

  RttWindow edge;
  edge.push(t0, 1ms);
  edge.push(t0 + 10s, 2ms);
  EXPECT_EQ(edge.size(), 2u);
  edge.push(t0 + 10s + 1ns, 3ms);
  EXPECT_EQ(edge.size(), 2u);
}

TEST(StatsSnapshot, LineFormats) {
  StatsSnapshot s;
  s.path = kk_link::path::PathKind::direct;
  s.iface = kk_link::path::Iface::wired;
  EXPECT_EQ(s.line(), "direct wired rtt 0.0/0.0/0.0 ms");
  s.rttMinMs = s.rttP50Ms = 12.34;
  s.rttP90Ms = 9.96;
  EXPECT_EQ(s.line(), "direct wired rtt 12/12/10.0 ms");
  s.media.rateSentMbps = 2.5;
  s.media.lossPct = 0.25;
  s.media.nackSent = 3;
  s.media.fps = 59.5;
  s.media.inputN = 4;
  s.media.audioRed = 2;
  EXPECT_EQ(s.line(),
            "direct wired rtt 12/12/10.0 ms loss 0.2 % nack 0/3 rate 0.0/2.5 Mbps fps 60 input 0.0/0.0 ms (4)"
            " audio loss 0.0 % red 2");
}

TEST(StatsSnapshot, MessageRoundTripAndRefusals) {
  StatsSnapshot s;
  s.path = kk_link::path::PathKind::lan;
  s.remote = "192.168.1.5:47820";
  s.bytesSent = 5;
  s.media.mediaReceived = 7;
  s.media.jitterMs = 1.5;
  kelo::Json m = s.to_message();
  EXPECT_EQ(m["t"], "link.stats");
  EXPECT_FALSE(m.contains("lossPct"));
  EXPECT_EQ(StatsSnapshot::from_message(m), s);

  auto with = [&](const char* key, kelo::Json v) {
    kelo::Json c = m;
    c[key] = v;
    return StatsSnapshot::from_message(c);
  };
  EXPECT_FALSE(with("bytesSent", -1));
  EXPECT_FALSE(with("fps", "60"));
  EXPECT_FALSE(with("audioRed", 4294967296ull));
  kelo::Json noIface = m;
  noIface.erase("iface");
  EXPECT_FALSE(StatsSnapshot::from_message(noIface));
  auto nullMedia = with("mediaReceived", nullptr);
  ASSERT_TRUE(nullMedia);
  EXPECT_FALSE(nullMedia->media.mediaReceived);
  EXPECT_TRUE(with("somethingElse", 1));
}

TEST(MediaStats, SinceSubtractsCountersAndRecomputesLoss) {
  MediaStats earlier, now;
  earlier.mediaReceived = 100;
  earlier.mediaMissing = 10;
  earlier.freezeCount = 5;
  now.mediaReceived = 150;
  now.mediaMissing = 15;
  now.freezeCount = 2;  // a peer that restarted counting
  now.fps = 30;
  auto d = now.since(earlier);
  EXPECT_EQ(*d.mediaReceived, 50u);
  EXPECT_DOUBLE_EQ(*d.lossPct, 5 * 100.0 / 55);
  EXPECT_EQ(*d.freezeCount, 0u);
  EXPECT_EQ(*d.fps, 30);
  EXPECT_FALSE(d.nackSent);
}
