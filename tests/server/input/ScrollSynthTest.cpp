#include "server/input/ScrollSynth.h"
#include "InputFixture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kelo {

using platform::GlobalPoint;
using platform::InputTap;
using platform::MomentumPhase;
using platform::MouseEvent;
using platform::MouseKind;
using platform::ScrollEvent;
using platform::ScrollPhase;

namespace {

using Phase = ScrollMotion::Phase;
using test::InputRig;
using test::LogCapture;

class ScrollSynthTest : public ::testing::Test {
 protected:
  std::vector<std::pair<double, ScrollEvent>> scrolls() const {
    std::vector<std::pair<double, ScrollEvent>> out;
    for (const auto& r : rig.sink.records()) {
      if (auto* s = std::get_if<ScrollEvent>(&r.event)) out.emplace_back(r.at, *s);
    }
    return out;
  }
  size_t moves() const {
    size_t n = 0;
    for (const auto& r : rig.sink.records()) n += std::holds_alternative<MouseEvent>(r.event);
    return n;
  }
  void submit(double dy, std::optional<Phase> phase, std::optional<double> vy = {},
              std::optional<GlobalPoint> at = {}) {
    rig.hid->submit(0, dy, phase, {}, vy, at, 0, [this](GlobalPoint p) {
      rig.sink.postMouse({MouseKind::moved, p}, InputTap::hid);
    });
  }

  LogCapture logs;
  InputRig rig;
};

TEST_F(ScrollSynthTest, MomentumAfterA2000LiftTicksAt120HzAndEndsAbout2Point3sLater) {
  submit(10, Phase::began);
  rig.clock.advance(0.016);
  submit(10, Phase::changed);
  rig.clock.advance(0.016);
  submit(0, Phase::ended, 2000);
  double lift = rig.clock.now();
  rig.clock.advance(5);

  auto events = scrolls();
  size_t ended = 0, begin = 0, end = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].second.scrollPhase == ScrollPhase::ended) ended = i;
    if (events[i].second.momentumPhase == MomentumPhase::begin) begin = i;
    if (events[i].second.momentumPhase == MomentumPhase::end) end = i;
  }
  ASSERT_GT(begin, ended);
  ASSERT_GT(end, begin);
  // Momentum begins on the tick after the gesture closes.
  EXPECT_NEAR(events[begin].first - events[ended].first, 1.0 / 120, 1e-9);
  // Every momentum event lies on the 120 Hz grid of the ticks (a tick whose rounded distance
  // is 0 posts nothing), and the first second posts on every tick.
  for (size_t i = begin + 1; i <= end; ++i) {
    double periods = (events[i].first - events[begin].first) * 120;
    EXPECT_NEAR(periods, std::round(periods), 1e-6) << i;
    if (events[i].first - events[begin].first < 1) {
      EXPECT_NEAR(events[i].first - events[i - 1].first, 1.0 / 120, 1e-9) << i;
    }
  }
  double endsAfter = events[end].first - lift;
  EXPECT_GT(endsAfter, 2.29);
  EXPECT_LT(endsAfter, 2.33);
  int64_t momentumWheel = 0;
  for (size_t i = begin; i <= end; ++i) momentumWheel += events[i].second.wheel1;
  EXPECT_EQ(momentumWheel, -989);  // wheel values are the negated distances
  EXPECT_EQ(events[end].second.wheel1, 0);
  // Asleep afterwards: nothing more is scheduled.
  EXPECT_EQ(rig.clock.pending(), 0u);

  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("hid scroll gesture: 3 requests every 16 ms, (0, 20) px in "))
      << lines[0];
  EXPECT_NE(lines[0].find("; momentum 2000 pt/s \u2192 (0, 989) px in 23"), std::string::npos)
      << lines[0];
}

TEST_F(ScrollSynthTest, WheelValuesSumToTheNegatedDistance) {
  submit(50, std::nullopt);
  rig.clock.advance(1);
  int64_t sum = 0;
  for (auto& [at, e] : scrolls()) {
    sum += e.wheel1;
    EXPECT_EQ(e.scrollPhase, ScrollPhase::none);
    EXPECT_EQ(e.momentumPhase, MomentumPhase::none);
  }
  EXPECT_EQ(sum, -50);
  EXPECT_EQ(rig.clock.pending(), 0u);
}

TEST_F(ScrollSynthTest, GestureWithoutEndedTimesOutAfterThreeSeconds) {
  submit(5, Phase::began);
  double last = rig.clock.now();
  rig.clock.advance(10);
  auto events = scrolls();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().second.scrollPhase, ScrollPhase::ended);
  EXPECT_NEAR(events.back().first - last, 3, 1e-9);
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(", no ended request for 3 s"), std::string::npos) << lines[0];
}

TEST_F(ScrollSynthTest, InterruptEndsMomentumAtOnce) {
  submit(10, Phase::began);
  submit(0, Phase::ended, 3000);
  rig.clock.advance(0.5);
  size_t before = scrolls().size();
  rig.hid->interrupt();
  auto events = scrolls();
  ASSERT_EQ(events.size(), before + 1);
  EXPECT_EQ(events.back().second.momentumPhase, MomentumPhase::end);
  rig.clock.advance(5);
  EXPECT_EQ(scrolls().size(), before + 1);
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" (interrupted)")) << lines[0];
}

TEST_F(ScrollSynthTest, AnIdleInterruptPostsNothing) {
  rig.hid->interrupt();
  EXPECT_TRUE(rig.sink.records().empty());
}

TEST_F(ScrollSynthTest, APhaselessMoveEndsMomentumButAStillOneDoesNot) {
  submit(10, Phase::began);
  submit(0, Phase::ended, 3000);
  rig.clock.advance(0.2);
  submit(0, std::nullopt);
  EXPECT_TRUE(rig.hid->motion().momentum);
  submit(4, std::nullopt);
  EXPECT_FALSE(rig.hid->motion().momentum);
}

TEST_F(ScrollSynthTest, PointerMovesOnlyWhenThePointChangesOrABeganArrives) {
  GlobalPoint a{100, 100}, b{200, 100};
  submit(5, Phase::began, {}, a);
  submit(5, Phase::changed, {}, a);
  EXPECT_EQ(moves(), 1u);
  submit(5, Phase::began, {}, a);
  EXPECT_EQ(moves(), 2u);
  submit(5, Phase::changed, {}, b);
  EXPECT_EQ(moves(), 3u);
  rig.hid->interrupt();
  submit(5, Phase::began, {}, b);
  EXPECT_EQ(moves(), 4u);
}

TEST_F(ScrollSynthTest, AFailedPointerMoveEndsTheSubmission) {
  EXPECT_THROW(rig.hid->submit(0, 5, Phase::began, {}, {}, GlobalPoint{1, 1}, 0,
                               [](GlobalPoint) { throw std::runtime_error("no"); }),
               std::runtime_error);
  EXPECT_TRUE(rig.sink.records().empty());
  EXPECT_FALSE(rig.hid->motion().gesture);
}

}  // namespace
}  // namespace kelo
