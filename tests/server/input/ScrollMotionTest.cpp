#include "server/input/ScrollMotion.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kelo {

using platform::ScrollPhase;

namespace {

using Phase = ScrollMotion::Phase;

constexpr double tick = 1.0 / 120;

// Ticks the model every 1/120 s from `from` until it sleeps; returns every emit.
std::vector<ScrollMotion::Emit> drain(ScrollMotion& m, double& now, int limit = 2000) {
  std::vector<ScrollMotion::Emit> out;
  for (int i = 0; i < limit; ++i) {
    auto wake = m.nextWake(now);
    if (!wake) break;
    now = *wake;
    auto emits = m.tick(now);
    out.insert(out.end(), emits.begin(), emits.end());
  }
  return out;
}

TEST(ScrollMotionTest, FirstRequestReleasesOneTickOfItsWindowAtOnce) {
  ScrollMotion m;
  double t = 50;
  m.request(0, 100, Phase::began, {}, {}, {}, 0, t);
  EXPECT_DOUBLE_EQ(m.deadline, t + 0.03);
  auto first = m.tick(t);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].scrollPhase, ScrollPhase::began);
  EXPECT_EQ(first[0].dy, std::llround(100 * tick / (0.03 + tick)));  // 21.7 % of it
  int64_t total = first[0].dy;
  int ticks = 0;
  double now = t;
  while (!m.remaining.isZero()) {
    now += tick;
    for (auto& e : m.tick(now)) {
      EXPECT_EQ(e.scrollPhase, ScrollPhase::changed);
      total += e.dy;
    }
    ++ticks;
  }
  EXPECT_EQ(ticks, 4);  // the last one is the first tick at or after t + 0.03
  EXPECT_GE(now, t + 0.03);
  EXPECT_EQ(total, 100);
}

TEST(ScrollMotionTest, PacingWindowFollowsTheRequestInterval) {
  ScrollMotion m;
  double t = 10;
  m.request(0, 5, Phase::began, {}, {}, {}, 0, t);
  for (int i = 1; i <= 4; ++i) {
    t += 0.016;
    m.request(0, 5, Phase::changed, {}, {}, {}, 0, t);
  }
  ASSERT_TRUE(m.interval);
  EXPECT_NEAR(*m.interval, 0.016, 1e-9);
  EXPECT_NEAR(m.deadline - t, 0.0144, 1e-9);
  t += 0.6;
  m.request(0, 5, Phase::changed, {}, {}, {}, 0, t);
  EXPECT_FALSE(m.interval);
  EXPECT_NEAR(m.deadline - t, 0.03, 1e-12);
  // Very long intervals are capped at 0.14 s, very short ones at one tick.
  m.request(0, 5, Phase::changed, {}, {}, {}, 0, t + 0.4);
  EXPECT_NEAR(m.deadline - (t + 0.4), 0.14, 1e-12);
}

TEST(ScrollMotionTest, LiftVelocityIsCappedAt8000) {
  ScrollMotion m;
  m.request(0, 1, Phase::began, {}, {}, {}, 0, 1);
  m.request(0, 0, Phase::ended, 10000, 0, {}, 0, 1.01);
  ASSERT_TRUE(m.gesture && m.gesture->ending);
  EXPECT_DOUBLE_EQ(m.gesture->ending->x, 8000);
  EXPECT_DOUBLE_EQ(m.gesture->ending->y, 0);
  m.request(0, 0, Phase::ended, NAN, 6000, {}, 0, 1.02);
  EXPECT_DOUBLE_EQ(m.gesture->ending->x, 0);
  EXPECT_DOUBLE_EQ(m.gesture->ending->y, 6000);
}

TEST(ScrollMotionTest, SlowLiftClosesWithoutMomentum) {
  ScrollMotion m;
  double now = 1;
  m.request(0, 10, Phase::began, {}, {}, {}, 0, now);
  m.request(0, 0, Phase::ended, 0, 119, {}, 0, now);
  auto emits = drain(m, now);
  ASSERT_FALSE(emits.empty());
  EXPECT_EQ(emits.back().scrollPhase, ScrollPhase::ended);
  EXPECT_FALSE(m.momentum);
  auto done = m.takeFinished();
  ASSERT_EQ(done.size(), 1u);
  std::string text = done[0].description();
  EXPECT_TRUE(text.ends_with("; no momentum (119 pt/s at lift)")) << text;
}

TEST(ScrollMotionTest, ABeganDuringAnOpenGestureContinuesIt) {
  ScrollMotion m;
  double now = 1;
  m.request(0, 10, Phase::began, {}, {}, {}, 0, now);
  m.request(0, 0, Phase::ended, 0, 500, {}, 0, now);
  m.tick(now);  // began sent; distance still draining
  m.request(0, 10, Phase::began, {}, {}, {}, 0, now + 0.005);
  EXPECT_FALSE(m.gesture->ending);
  auto emits = drain(m, now, 10);
  for (const auto& e : emits) EXPECT_NE(e.scrollPhase, ScrollPhase::began);
  EXPECT_EQ(emits.front().scrollPhase, ScrollPhase::changed);
}

TEST(ScrollMotionTest, FractionsAreCarriedNotLost) {
  ScrollMotion m;
  double now = 1;
  int64_t total = 0;
  for (int i = 0; i < 3; ++i) {
    m.request(0, 0.4, i == 0 ? Phase::began : Phase::changed, {}, {}, {}, 0, now);
    for (int k = 0; k < 10; ++k) {
      for (auto& e : m.tick(now)) total += e.dy;
      now += tick;
    }
  }
  EXPECT_EQ(total, 1);
  EXPECT_NEAR(m.carry.y, 0.2, 1e-9);
}

TEST(ScrollMotionTest, InterruptingAGestureBeforeItsBeganPostsBeganThenEnded) {
  ScrollMotion m;
  m.request(0, 0, Phase::began, {}, {}, {}, 0, 1);
  m.interrupt(1);
  ASSERT_EQ(m.pending.size(), 2u);
  EXPECT_EQ(m.pending[0].scrollPhase, ScrollPhase::began);
  EXPECT_EQ(m.pending[0].dy, 0);
  EXPECT_EQ(m.pending[1].scrollPhase, ScrollPhase::ended);
  EXPECT_FALSE(m.gesture);
  auto done = m.takeFinished();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0].interrupted);
}

TEST(ScrollMotionTest, InterruptFlushesWholePointsStillOwed) {
  ScrollMotion m;
  m.request(0, 100, Phase::began, {}, {}, {}, 0, 1);
  auto first = m.tick(1);
  m.interrupt(1.001);
  ASSERT_EQ(m.pending.size(), 2u);
  EXPECT_EQ(m.pending[0].scrollPhase, ScrollPhase::changed);
  EXPECT_EQ(first[0].dy + m.pending[0].dy, 100);
  EXPECT_EQ(m.pending[1].scrollPhase, ScrollPhase::ended);
}

TEST(ScrollMotionTest, SummaryDescriptions) {
  ScrollMotion::Summary s;
  s.requests = 9;
  s.meanInterval = 0.016;
  s.px = {0, -412};
  s.duration = 0.160;
  s.momentumV0 = 1830.4;
  s.momentumPx = {0, -905};
  s.momentumDuration = 2.2904;
  EXPECT_EQ(s.description(),
            "scroll gesture: 9 requests every 16 ms, (0, -412) px in 160 ms; momentum 1830 "
            "pt/s \u2192 (0, -905) px in 2290 ms");
  ScrollMotion::Summary one;
  one.requests = 1;
  one.timedOut = true;
  one.interrupted = true;
  EXPECT_EQ(one.description(),
            "scroll gesture: 1 request, (0, 0) px in 0 ms, no ended request for 3 s, "
            "interrupted");
}

}  // namespace
}  // namespace kelo
