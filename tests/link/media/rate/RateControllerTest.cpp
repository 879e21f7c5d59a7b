#include <gtest/gtest.h>

#include "link/media/rate/RateController.h"
#include "link/media/rate/RttWindow.h"

using namespace kk_link_media;
using namespace kk_link_media::rate;

namespace {

RateConfig with_start(uint64_t bps) {
  RateConfig c;
  c.startBps = bps;
  return c;
}

PacketResult got(uint64_t seq, Micros send, Micros arrival, uint32_t size = 1000) {
  return {true, arrival, seq, send, size};
}

}  // namespace

TEST(RttWindowTest, Percentiles) {
  time::RttWindow w;
  EXPECT_FALSE(w.percentile(0.5));
  for (Micros v : {30, 10, 40, 20}) w.push(1, v);
  EXPECT_EQ(*w.percentile(0.5), 20u);
  EXPECT_EQ(*w.percentile(0.9), 40u);
  EXPECT_EQ(*w.percentile(0), 10u);
}

TEST(RttWindowTest, KeepsTheNewestSampleBeyondTheWindow) {
  time::RttWindow w(1000, 3);
  w.push(0, 5);
  w.push(5000, 7);
  EXPECT_EQ(w.size(), 1u);
  for (int i = 0; i < 5; ++i) w.push(5000, 1);
  EXPECT_EQ(w.size(), 3u);
}

TEST(RateSignalsTest, QueueDelayFromOneWayDelayBuckets) {
  RateController rc{RateConfig{}};
  std::vector<PacketResult> p;
  int64_t minima[] = {10'000, 10'000, 30'000, 30'000};
  for (int i = 0; i < 4; ++i) {
    Micros arrival = Micros(i) * 100'000 + 1'000;
    p.push_back(got(i, arrival - minima[i], arrival));
  }
  rc.on_feedback(400'000, p);
  EXPECT_EQ(rc.queue_delay(), 20'000u);
}

TEST(RateSignalsTest, QueueDelayIsBoundedByTheRttFloor) {
  RateController rc{RateConfig{}};
  Micros t = 0;
  for (; t <= 10'000'000; t += 20'000) rc.add_rtt_floor(t, t > 10'000'000 - 150'000 ? 45'000 : 40'000);
  Micros last = t - 20'000;
  std::vector<PacketResult> p = {got(0, 1000, 11'000), got(1, last - 60'000, last)};
  rc.on_feedback(last, p);
  EXPECT_EQ(rc.queue_delay(), 10'000u);
}

TEST(RateSignalsTest, JitterIsTheMedianSpread) {
  RateController rc{RateConfig{}};
  std::vector<PacketResult> p;
  int64_t spreads[] = {1000, 3000, 2000, 8000};
  uint64_t seq = 0;
  for (int i = 0; i < 4; ++i) {
    Micros a = Micros(i) * 100'000 + 10'000;
    p.push_back(got(seq++, a - 20'000, a));
    p.push_back(got(seq++, a + 10 - 20'000 - spreads[i], a + 10));
  }
  rc.on_feedback(500'000, p);
  EXPECT_EQ(rc.jitter(), 3000u);
}

TEST(RateSignalsTest, LossSignificance) {
  struct Case {
    int packets, lost;
    bool significant;
    LossClass cls;
  } cases[] = {{9, 5, false, LossClass::none}, {100, 50, true, LossClass::congestion}, {100, 10, false, LossClass::none}};
  for (const Case& c : cases) {
    RateController rc{RateConfig{}};
    std::vector<PacketResult> p;
    for (int i = 0; i < c.packets; ++i) {
      PacketResult r = got(i, Micros(i) * 10'000, Micros(i) * 10'000 + 20'000);
      r.received = i >= c.lost;
      p.push_back(r);
    }
    rc.on_feedback(1'000'000, p);
    LossResult l = rc.classify_loss(1'000'000);
    EXPECT_EQ(l.significant, c.significant) << c.packets << "/" << c.lost;
    if (c.significant) {
      EXPECT_EQ(l.cls, c.cls);
    }
  }
}

TEST(RateControllerTest, ConstructionClampsAndRefuses) {
  EXPECT_EQ(RateController(RateConfig{}).cell()->bps(), 3'500'000u);
  EXPECT_EQ(RateController(with_start(100'000)).cell()->bps(), 300'000u);
  RateConfig bad;
  bad.minBps = 30'000'000;
  try {
    RateController rc(bad);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "min > max. min = 30000000, max = 20000000");
  }
}

TEST(RateControllerTest, StartupGrowthCapsDtAtOneSecond) {
  struct Case {
    Micros gap;
    double expected;
  } cases[] = {{1'000'000, 5'250'000}, {2'000'000, 5'250'000}};
  for (const Case& c : cases) {
    RateController rc{RateConfig{}};
    uint64_t seq = 0;
    auto report = [&](Micros now) {
      for (Micros t = now - 900'000; t <= now; t += 1000) rc.on_sent(t, 150);
      rc.on_feedback(now, {got(seq, now - 30'000, now - 10'000)});
      ++seq;
    };
    report(1'000'000);
    EXPECT_EQ(rc.target(), 3'500'000) << "the first report has no dt";
    report(1'000'000 + c.gap);
    EXPECT_NEAR(rc.target(), c.expected, 1);
  }
}

TEST(RateControllerTest, CutsKeepAHeldCeiling) {
  RateController rc(with_start(10'000'000));
  rc.apply_decrease(1'000'000, 6'000'000, 0);
  EXPECT_EQ(rc.target(), 6'000'000);
  EXPECT_EQ(*rc.ceiling_bps(), 9'000'000);
  EXPECT_EQ(*rc.ceiling_until(), 31'000'000u);
  rc.apply_decrease(2'000'000, 5'000'000, 0);
  EXPECT_EQ(*rc.ceiling_bps(), 9'000'000);
  rc.apply_decrease(5'000'000, 4'000'000, 0);
  EXPECT_EQ(*rc.ceiling_bps(), 4'500'000);
  EXPECT_EQ(rc.rate_cuts(), 3u);
  rc.apply_decrease(6'000'000, 100'000, 0);
  EXPECT_EQ(rc.target(), 300'000);
  rc.apply_decrease(7'000'000, 9'000'000, 0);
  EXPECT_EQ(rc.rate_cuts(), 4u) << "a cut above the target counts nowhere";
}

TEST(RateControllerTest, CellularCeilingsHoldLonger) {
  RateController rc(with_start(10'000'000));
  rc.set_network(0, 2);
  rc.apply_decrease(1'000'000, 6'000'000, 0);
  EXPECT_EQ(*rc.ceiling_until(), 121'000'000u);
}

TEST(RateControllerTest, NetworkKindCapsTheTarget) {
  RateController rc(with_start(20'000'000));
  rc.set_network(0, 1);
  for (Micros t = 0; t < 1'000'000; t += 1000) rc.on_sent(t, 1000);
  rc.increase(999'000, 1'000'000);
  EXPECT_EQ(rc.target(), 30'000'000) << "start-up growth on a LAN path passes the ordinary maximum";
  rc.set_network(1'000'000, 1);
  EXPECT_EQ(rc.cell()->bps(), 30'000'000u);
  rc.set_network(1'000'000, 0);
  EXPECT_EQ(rc.cell()->bps(), 20'000'000u);
}

TEST(RateControllerTest, PersistentCongestionDropsToTheMinimum) {
  RateController rc(with_start(5'000'000));
  rc.on_persistent_congestion(1'000);
  EXPECT_EQ(rc.cell()->bps(), 300'000u);
  EXPECT_EQ(rc.rate_cuts(), 1u);
  rc.on_persistent_congestion(2'000);
  EXPECT_EQ(rc.rate_cuts(), 1u);
  EXPECT_EQ(rc.cell()->bps(), 300'000u);
}

TEST(RateControllerTest, UnexplainedLossCutsOnceAfterOneSecond) {
  RateController rc(with_start(8'000'000));
  uint64_t seq = 0;
  for (Micros now = 0; now <= 1'500'000; now += 100'000) {
    std::vector<PacketResult> p;
    for (int i = 0; i < 20; ++i, ++seq) {
      Micros send = now + Micros(i) * 1000;
      PacketResult r = got(seq, send, send + 20'000);
      r.received = i % 5 != 0;
      p.push_back(r);
    }
    rc.on_feedback(now + 30'000, p);
    if (now + 30'000 < 1'030'000) {
      EXPECT_EQ(rc.target(), 8'000'000) << now;
    }
  }
  EXPECT_EQ(rc.target(), 6'000'000);
  EXPECT_EQ(rc.loss_cuts(), 1u);
}

TEST(RateControllerTest, AdditiveGrowthNearTheCapacity) {
  RateController rc(with_start(4'800'000));
  rc.set_rtt(50'000);
  rc.capacity_update(4800, true);
  for (Micros t = 0; t < 1'000'000; t += 1000) rc.on_sent(t, 200);
  rc.increase(999'000, 1'000'000);
  // frame 160,000 bits in 17 packets over an RTT plus 100 ms: about 62,745 bit/s per second
  EXPECT_NEAR(rc.target() - 4'800'000, 62'745, 1);
}

TEST(RateControllerTest, GrowthStaysUnderAHeldCeiling) {
  RateController rc(with_start(10'000'000));
  rc.apply_decrease(0, 8'000'000, 0);  // ceiling 9,000,000 for 30 s
  for (Micros t = 0; t < 1'000'000; t += 1000) rc.on_sent(t, 1000);
  for (int i = 0; i < 5; ++i) rc.increase(999'000, 1'000'000);
  EXPECT_EQ(rc.target(), 9'000'000);
}

TEST(RateSignalsTest, DelayTrendDetectsAGrowingQueue) {
  struct Case {
    Micros growthPerPacket;
    Detector expected;
  } cases[] = {{0, Detector::normal}, {500, Detector::overusing}};
  for (const Case& c : cases) {
    RateController rc{RateConfig{}};
    uint64_t seq = 0;
    for (int report = 0; report < 20; ++report) {
      std::vector<PacketResult> p;
      for (int i = 0; i < 20; ++i, ++seq) {
        Micros send = seq * 1000;
        p.push_back(got(seq, send, send + 20'000 + seq * c.growthPerPacket));
      }
      rc.on_feedback(seq * 1000 + 30'000, p);
    }
    EXPECT_EQ(rc.detector(), c.expected) << c.growthPerPacket;
  }
}
