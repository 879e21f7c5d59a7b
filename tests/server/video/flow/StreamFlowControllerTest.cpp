#include "server/video/flow/StreamFlowController.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kelo {
namespace {

using Action = StreamFlowAction;
using Actions = std::vector<StreamFlowAction>;

const StreamNetProfile wifi{"wifi", 20000};
const StreamNetProfile cellular{"cellular", 20000};

StreamFlowController makeController(std::vector<int> widths = {},
                                    std::optional<double> frameInterval = 1.0 / 30) {
  StreamFlowController c(StreamTuning::defaults(), std::move(widths), frameInterval);
  c.apply(wifi);
  return c;
}

// Pictures sent at `sentAt` and acknowledged `rtt` later, one after the other.
void steadyAcks(StreamFlowController& c, double rtt, int count, double start = 0) {
  for (int i = 1; i <= count; ++i) {
    double sentAt = start + i * 0.05;
    c.pictureSent(c.lastSentSeq + 1, sentAt, std::nullopt);
    c.ack(c.lastSentSeq, false, sentAt + rtt);
  }
}

TEST(StreamFlowController, NewControllerHasNoWindowInForce) {
  auto c = makeController();
  EXPECT_EQ(c.window(), 4);
  EXPECT_FALSE(c.windowRTT());
  EXPECT_FALSE(c.queueDelayMin());
  EXPECT_EQ(c.widths, std::vector<int>{0});
  EXPECT_EQ(c.bitrateKbps, 3500);
  for (uint64_t seq = 1; seq <= 100; ++seq) {
    c.pictureSent(seq, seq * 0.01, std::nullopt);
    EXPECT_EQ(c.gate(seq * 0.01), StreamFlowGate::open());
  }
}

TEST(StreamFlowController, TracksAtMost64PicturesBeforeTheFirstAck) {
  auto c = makeController();
  for (uint64_t seq = 1; seq <= 65; ++seq) c.pictureSent(seq, seq * 0.01, std::nullopt);
  ASSERT_EQ(c.outstanding.size(), 64u);
  EXPECT_EQ(c.outstanding.front().seq, 2u);
  EXPECT_EQ(c.lastSentSeq, 65u);
}

TEST(StreamFlowController, FirstAckWithSequenceZeroStartsTheWindowWithoutASample) {
  auto c = makeController();
  c.pictureSent(1, 1.0, std::nullopt);
  EXPECT_TRUE(c.ack(0, false, 1.1).empty());
  EXPECT_EQ(c.acks, 1);
  EXPECT_TRUE(c.acksStarted);
  EXPECT_TRUE(c.windowInForce());
  EXPECT_TRUE(c.rttSamples.empty());
  EXPECT_EQ(c.lastAckAt, 1.1);
}

TEST(StreamFlowController, RepeatedAckCountsTwiceButSamplesOnce) {
  auto c = makeController();
  c.pictureSent(1, 1.0, std::nullopt);
  c.ack(1, false, 1.05);
  c.ack(1, false, 1.06);
  EXPECT_EQ(c.acks, 2);
  ASSERT_EQ(c.rttSamples.size(), 1u);
  EXPECT_NEAR(*c.latestRTT, 0.05, 1e-12);
  EXPECT_EQ(c.lastAckAt, 1.06);
}

TEST(StreamFlowController, AckSamplesTheNewestCoveredPicture) {
  auto c = makeController();
  c.pictureSent(1, 1.0, std::nullopt);
  c.pictureSent(2, 1.1, std::nullopt);
  c.pictureSent(3, 1.2, std::nullopt);
  c.ack(2, false, 1.3);
  EXPECT_NEAR(*c.latestRTT, 0.2, 1e-12);
  ASSERT_EQ(c.outstanding.size(), 1u);
  EXPECT_EQ(c.outstanding.front().seq, 3u);
  // An acknowledgement older than every outstanding picture counts but samples nothing.
  c.ack(1, false, 1.4);
  EXPECT_EQ(c.rttSamples.size(), 1u);
}

struct WindowCase {
  double rtt;
  std::optional<double> frameInterval;
  int window;
};

class StreamFlowWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(StreamFlowWindow, CoversTwoRoundTripsPlusTwo) {
  auto c = makeController({}, GetParam().frameInterval);
  for (int i = 0; i < 5; ++i) c.rttSample(GetParam().rtt, i * 0.1);
  EXPECT_EQ(c.window(), GetParam().window);
}

INSTANTIATE_TEST_SUITE_P(Values, StreamFlowWindow,
                         ::testing::Values(WindowCase{0.1, 1.0 / 30, 8},
                                           WindowCase{1.0, 1.0 / 30, 24},
                                           WindowCase{0.0, 1.0 / 30, 4},
                                           WindowCase{1e300, 1.0 / 30, 24},
                                           WindowCase{0.1, 1e-300, 24},
                                           WindowCase{0.1, std::nullopt, 4},
                                           WindowCase{0.1, 0.0, 4}));

TEST(StreamFlowController, WindowFollowsTheAcknowledgementRTT) {
  auto c = makeController();
  steadyAcks(c, 0.5, 5);
  EXPECT_NEAR(*c.windowRTT(), 0.5, 1e-9);
  EXPECT_EQ(c.window(), 24);  // ceil(2 x 0.5 x 30) + 2 = 32, capped
}

TEST(StreamFlowController, WindowRTTIsTheNinetiethPercentile) {
  auto c = makeController();
  for (int i = 1; i <= 10; ++i) c.rttSample(i * 0.01, i * 0.01);
  EXPECT_DOUBLE_EQ(*c.windowRTT(), 0.09);
  EXPECT_DOUBLE_EQ(*c.minRTT(), 0.01);
}

TEST(StreamFlowController, FullWindowWaitsThenProbes) {
  auto c = makeController();
  c.ack(0, false, 9.6);
  for (uint64_t seq = 1; seq <= 4; ++seq) c.pictureSent(seq, 9.7 + (seq - 1) * 0.1 / 3, std::nullopt);
  c.pictureSent(4, 9.8, std::nullopt);  // the same picture again moves lastPictureAt
  c.outstanding.pop_back();
  ASSERT_EQ(c.outstanding.size(), 4u);
  EXPECT_EQ(c.gate(10.0), StreamFlowGate::wait(9.8 + 1.0));
  EXPECT_EQ(c.gate(10.8), StreamFlowGate::probe());
  EXPECT_EQ(c.gate(11.5), StreamFlowGate::probe());
}

TEST(StreamFlowController, StallSwitchesTheWindowOffAtItsDeadline) {
  auto c = makeController();
  c.ack(0, false, 4.0);
  c.pictureSent(1, 5.0, std::nullopt);
  EXPECT_EQ(c.stallDeadline(), 8.0);
  EXPECT_EQ(c.gate(7.99), StreamFlowGate::open());
  EXPECT_FALSE(c.disabled);
  EXPECT_EQ(c.gate(8.0), StreamFlowGate::open());
  EXPECT_TRUE(c.disabled);
  EXPECT_TRUE(c.outstanding.empty());
  EXPECT_FALSE(c.stallDeadline());
}

// Switches the window off by a stall: picture `seq` sent at `at`, no answer for 3 s.
void stall(StreamFlowController& c, uint64_t seq, double at) {
  c.pictureSent(seq, at, std::nullopt);
  ASSERT_TRUE(c.applyStallRule(at + 3.0));
}

TEST(StreamFlowController, OnlyAFreshAckSwitchesTheWindowBackOn) {
  auto c = makeController();
  c.ack(0, false, 0.0);
  stall(c, 1, 1.0);
  int acks = c.acks;
  c.pictureSent(2, 10.0, std::nullopt);
  EXPECT_TRUE(c.ack(2, false, 11.2).empty());
  EXPECT_TRUE(c.disabled);
  EXPECT_EQ(c.acks, acks);
  EXPECT_EQ(c.lastAckAt, 0.0);

  c.pictureSent(3, 12.0, std::nullopt);
  c.ack(3, false, 12.4);
  EXPECT_FALSE(c.disabled);
  EXPECT_EQ(c.reenables, 1);
  EXPECT_EQ(c.acks, acks + 1);
  EXPECT_NEAR(*c.latestRTT, 0.4, 1e-9);
}

TEST(StreamFlowController, TheSixthReenableNeverHappens) {
  auto c = makeController();
  c.ack(0, false, 0.0);
  double t = 1.0;
  uint64_t seq = 1;
  for (int i = 0; i < 5; ++i) {
    stall(c, seq++, t);
    t += 4;
    c.pictureSent(seq, t, std::nullopt);
    c.ack(seq++, false, t + 0.1);
    ASSERT_FALSE(c.disabled);
    t += 1;
  }
  stall(c, seq++, t);
  t += 4;
  c.pictureSent(seq, t, std::nullopt);
  c.ack(seq, false, t + 0.1);
  EXPECT_TRUE(c.disabled);
  EXPECT_EQ(c.reenables, 5);
}

TEST(StreamFlowController, KeyRequestsAreCountedInEveryState) {
  auto c = makeController();
  c.ack(0, true, 1.0);
  stall(c, 1, 2.0);
  c.ack(0, true, 6.0);
  EXPECT_EQ(c.keyRequests, 2);
  EXPECT_TRUE(c.keyPending);
}

TEST(StreamFlowController, QueueDelayNeedsThreeSamplesWithinASecond) {
  auto c = makeController();
  c.rttSample(0.02, 0.0);
  c.rttSample(0.05, 1.5);
  c.rttSample(0.04, 1.9);
  EXPECT_FALSE(c.queueDelayMin());
  c.rttSample(0.06, 2.3);
  EXPECT_NEAR(*c.queueDelayMin(), 0.02, 1e-12);
}

// RTT samples of 20 ms at 0.0, 0.1 and 0.2, then 90 ms every 0.1 s from 1.3.
class Congestion : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int k = 0; k <= 2; ++k) c.rttSample(0.02, k / 10.0);
  }
  Actions sampleAt(int tenth, double rtt = 0.09) { return c.rttSample(rtt, tenth / 10.0); }
  // 90 ms samples from 1.3 up to `lastTenth`; the actions of each.
  std::vector<Actions> congestUntil(int lastTenth) {
    std::vector<Actions> out;
    for (int k = 13; k <= lastTenth; ++k) out.push_back(sampleAt(k));
    return out;
  }

  StreamFlowController c = makeController();
};

TEST_F(Congestion, StepsDownAfterHalfASecondAndSetsTheCeiling) {
  EXPECT_TRUE(sampleAt(13).empty());
  EXPECT_FALSE(c.queueDelayMin());
  EXPECT_TRUE(sampleAt(14).empty());
  EXPECT_FALSE(c.queueDelayMin());
  for (int k = 15; k <= 19; ++k) {
    EXPECT_TRUE(sampleAt(k).empty()) << k;
    EXPECT_NEAR(*c.queueDelayMin(), 0.07, 1e-12);
  }
  EXPECT_EQ(c.congestedSince, 1.5);
  EXPECT_EQ(sampleAt(20), (Actions{Action::bitrate(2975)}));
  ASSERT_TRUE(c.ceiling);
  EXPECT_EQ(c.ceiling->kbps, 3150);
  EXPECT_DOUBLE_EQ(c.ceiling->until, 32.0);
  for (int k = 21; k <= 24; ++k) EXPECT_TRUE(sampleAt(k).empty()) << k;
  EXPECT_EQ(sampleAt(25), (Actions{Action::bitrate(2529)}));
  EXPECT_EQ(c.decreases, 2);
  EXPECT_EQ(c.ceiling->kbps, 2678);
}

TEST_F(Congestion, RecoveryStopsAtTheCeilingUntilItExpires) {
  congestUntil(20);
  ASSERT_EQ(c.bitrateKbps, 2975);
  std::vector<std::pair<int, int>> seen;  // (tenth of a second, kbit/s)
  for (int k = 21; k <= 325; ++k) {
    for (const auto& a : sampleAt(k, 0.02)) seen.emplace_back(k, a.value);
  }
  // Half a second after the cut, up to the ceiling; past its end at 32.0, up to the start.
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{25, 3150}, {320, 3500}}));
}

TEST_F(Congestion, AKeyPictureBurstIsNotCongestion) {
  c.lastKeyAt = 1.9;
  for (const auto& actions : congestUntil(33)) EXPECT_TRUE(actions.empty());
  EXPECT_EQ(c.bitrateKbps, 3500);
  EXPECT_FALSE(c.congestedSince);
  EXPECT_EQ(c.decreases, 0);
}

TEST_F(Congestion, AContentLimitedSenderHoldsItsBitrate) {
  for (int k = 3; k <= 25; ++k) c.pictureSent(k, k / 10.0, 1000);
  congestUntil(25);
  EXPECT_EQ(c.bitrateKbps, 3500);
  EXPECT_EQ(c.heldSteps, 2);
  EXPECT_EQ(c.decreases, 0);
}

TEST_F(Congestion, AWindowLimitedSenderIsNotContentLimited) {
  for (int k = 3; k <= 25; ++k) c.pictureSent(k, k / 10.0, 1000);
  c.lastWindowLimitedAt = 1.0;
  congestUntil(25);
  EXPECT_EQ(c.bitrateKbps, 2529);
  EXPECT_EQ(c.heldSteps, 0);
}

TEST_F(Congestion, AtTheFloorOnlyTheCeilingIsSet) {
  c.bitrateKbps = 300;
  for (const auto& actions : congestUntil(20)) EXPECT_TRUE(actions.empty());
  EXPECT_EQ(c.decreases, 1);
  ASSERT_TRUE(c.ceiling);
  EXPECT_EQ(c.ceiling->kbps, 300);
}

TEST(StreamFlowController, AtTheFloorALadderStepsTheResolution) {
  StreamFlowController c(StreamTuning::defaults(), {1920, 1280}, 1.0 / 30);
  c.apply(wifi);
  for (int k = 0; k <= 2; ++k) c.rttSample(0.02, k / 10.0);
  c.bitrateKbps = 300;
  Actions last;
  for (int k = 13; k <= 20; ++k) last = c.rttSample(0.09, k / 10.0);
  EXPECT_EQ(last, (Actions{Action::resolution(1)}));
  EXPECT_EQ(c.resolutionIndex, 1);
  // Already at the last rung: nothing more.
  for (int k = 21; k <= 25; ++k) last = c.rttSample(0.09, k / 10.0);
  EXPECT_TRUE(last.empty());
  EXPECT_EQ(c.resolutionIndex, 1);
}

TEST(StreamFlowController, RecoversFromTheFloorByAQuarterEveryHalfSecond) {
  auto c = makeController();
  c.bitrateKbps = 300;
  std::vector<int> series;
  std::vector<double> times;
  for (int k = 0; series.size() < 12 && k < 100; ++k) {
    for (const auto& a : c.rttSample(0.02, k * 0.25)) {
      series.push_back(a.value);
      times.push_back(k * 0.25);
    }
  }
  EXPECT_EQ(series, (std::vector<int>{375, 469, 586, 733, 916, 1145, 1431, 1789, 2236, 2795, 3494,
                                      3500}));
  EXPECT_EQ(times.front(), 0.5);
  EXPECT_EQ(times.back(), 6.0);
  EXPECT_EQ(c.climbs, 0);
}

struct ClimbCase {
  StreamNetProfile profile;
  int64_t bytesPerPicture;  // nine pictures fall within the 2 s span
  std::vector<std::pair<double, int>> steps;
};

class Climb : public ::testing::TestWithParam<ClimbCase> {};

TEST_P(Climb, ClimbsOnlyWhenCleanAndBusy) {
  const auto& p = GetParam();
  auto c = makeController();
  c.apply(p.profile);
  std::vector<std::pair<double, int>> steps;
  for (int k = 0; k <= 20; ++k) {
    double t = k * 0.25;
    c.pictureSent(k + 1, t, p.bytesPerPicture);
    for (const auto& a : c.rttSample(0.02, t)) steps.emplace_back(t, a.value);
  }
  EXPECT_EQ(steps, p.steps);
}

INSTANTIATE_TEST_SUITE_P(
    Values, Climb,
    ::testing::Values(
        // 3150 kbit/s sent: 10 % at most once a second after 2 s clean (clean from 0.5).
        // At 4235 the same rate is under 80 %, so the climbing stops there.
        ClimbCase{wifi, 87500, {{2.5, 3850}, {3.5, 4235}}},
        // 2700 kbit/s sent is under 80 % of 3500.
        ClimbCase{wifi, 75000, {}},
        // Cellular: 5 % at most every 2 s.
        ClimbCase{cellular, 87500, {{2.5, 3675}, {4.5, 3859}}}));

TEST(StreamFlowController, ClimbWaitsHalfASecondAfterADecrease) {
  auto c = makeController();
  for (int k = 0; k <= 10; ++k) c.pictureSent(k + 1, k * 0.25, 87500);
  for (int k = 0; k <= 9; ++k) c.rttSample(0.02, k * 0.25);
  c.lastDecreaseAt = 2.25;
  EXPECT_TRUE(c.rttSample(0.02, 2.5).empty());
  EXPECT_EQ(c.rttSample(0.02, 2.75), (Actions{Action::bitrate(3850)}));
}

TEST(StreamFlowController, CellularCeilingLastsTwoMinutes) {
  auto c = makeController();
  c.apply(cellular);
  for (int k = 0; k <= 2; ++k) c.rttSample(0.02, k / 10.0);
  for (int k = 13; k <= 20; ++k) c.rttSample(0.09, k / 10.0);
  ASSERT_TRUE(c.ceiling);
  EXPECT_DOUBLE_EQ(c.ceiling->until, 122.0);
}

TEST(StreamFlowController, AProfileOnlyEverLowersTheBitrate) {
  auto c = makeController();
  EXPECT_EQ(c.apply({"constrained", 2500}), (Actions{Action::bitrate(2500)}));
  EXPECT_EQ(c.bitrateKbps, 2500);
  EXPECT_TRUE(c.apply(wifi).empty());
  EXPECT_EQ(c.bitrateKbps, 2500);
  EXPECT_EQ(c.profile, wifi);
}

TEST(StreamFlowController, SentRateCountsTheUtilizationWindow) {
  auto c = makeController();
  EXPECT_FALSE(c.sentKbps(0));
  c.pictureSent(1, 0.0, 250000);
  c.pictureSent(2, 1.0, 250000);
  EXPECT_DOUBLE_EQ(*c.sentKbps(2.0), 2000);
  EXPECT_DOUBLE_EQ(*c.sentKbps(2.5), 1000);
  c.pictureSent(3, 2.5, 1);  // the entry of 0.0 is now older than the span
  EXPECT_EQ(c.sentBytes->size(), 2u);
  EXPECT_DOUBLE_EQ(*c.sentKbps(10), 0);
}

TEST(StreamFlowController, RTTSummaryInMilliseconds) {
  auto c = makeController();
  c.rttSample(0.030, 1.0);
  c.rttSample(0.010, 2.0);
  c.rttSample(0.020, 3.0);
  auto all = c.rttSummary(3.0, 10);
  ASSERT_TRUE(all);
  EXPECT_DOUBLE_EQ(all->minMs, 10);
  EXPECT_DOUBLE_EQ(all->p50Ms, 20);
  EXPECT_DOUBLE_EQ(all->p90Ms, 30);
  EXPECT_EQ(all->samples, 3);
  EXPECT_EQ(c.rttSummary(3.0, 1.0)->samples, 2);
  EXPECT_FALSE(c.rttSummary(20.0, 1.0));
}

}  // namespace
}  // namespace kelo
