#include "server/audio/AudioVideoOffset.h"
#include "server/audio/RunningMedian.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

TEST(RunningMedian, MedianOfTheWindow) {
  struct Case {
    std::vector<double> samples;
    std::optional<double> median;
  };
  for (const auto& c : std::vector<Case>{{{}, std::nullopt}, {{10, 20}, 15}, {{10, 30, 20}, 20}}) {
    RunningMedian window(120);
    for (double s : c.samples) window.add(s);
    EXPECT_EQ(window.median(), c.median);
  }
  RunningMedian window(120);
  window.add(1000);
  for (int i = 0; i < 120; ++i) window.add(1);
  EXPECT_EQ(window.count(), 120u);
  EXPECT_EQ(window.median(), 1);  // the 121st sample replaced the first
}

TEST(VideoCaptureLatency, ReadsMedianAndCountTogether) {
  VideoCaptureLatency latency;
  int a = 0, b = 0;
  latency.registerOwner(&a);
  latency.note(&a, 0);
  latency.note(&a, 1000);
  EXPECT_EQ(latency.reading().count, 2u);
  EXPECT_EQ(latency.reading().median, 500);
  latency.registerOwner(&b);
  latency.note(&a, 3);  // no longer the owner
  EXPECT_EQ(latency.reading().count, 2u);
  latency.note(&b, 42);
  EXPECT_EQ(latency.reading().count, 1u);
  EXPECT_EQ(latency.reading().median, 42);
}

TEST(AudioVideoOffset, TermsAndTotal) {
  struct Case {
    double tap, capture;
    int64_t total;
    Json json;
  };
  std::vector<Case> cases = {
      {18, 14, 32, {{"tapToSpeakerMs", 18.0}, {"captureLatencyMs", 14.0}, {"totalMs", 32}}},
      {17.5, 14, 32, {{"tapToSpeakerMs", 17.5}, {"captureLatencyMs", 14.0}, {"totalMs", 32}}},
      {16.66, 14, 31, {{"tapToSpeakerMs", 16.7}, {"captureLatencyMs", 14.0}, {"totalMs", 31}}},
  };
  for (const auto& c : cases) {
    AudioVideoOffset offset{c.tap, c.capture};
    EXPECT_EQ(offset.totalMs(), c.total);
    EXPECT_EQ(offset.json(), c.json);
  }
}

TEST(AudioVideoOffset, OutputLatencyAndTheStartUpLine) {
  platform::AudioOutputLatency output{"Speakers", 48000, 480, 96, 0};
  EXPECT_DOUBLE_EQ(AudioOutputLatencyText::milliseconds(output), 12);
  EXPECT_EQ(AudioOutputLatencyText::milliseconds({"x", 0, 480, 0, 0}), 18);
  VideoCaptureLatency empty;
  EXPECT_EQ(AudioVideoOffset::current(std::nullopt, empty).tapToSpeakerMs, 18);
  EXPECT_EQ(AudioVideoOffset::current(std::nullopt, empty).captureLatencyMs, 14);
  EXPECT_EQ(AudioVideoOffset::line(std::nullopt, empty.reading()),
            "audio: A/V offset 32 ms = tap→speaker 18 ms (default: the output device's latency is unreadable)"
            " + capture 14 ms (default: no real display captured yet)");
  EXPECT_EQ(AudioVideoOffset::line(output, VideoCaptureLatency::Reading{20.3, 3}),
            "audio: A/V offset 32 ms = tap→speaker \"Speakers\" 12.0 ms (latency 480 + safety 96 + stream 0 frames at "
            "48000 Hz) + capture 20.3 ms (median of 3 frames)");
}

}  // namespace
}  // namespace kelo
