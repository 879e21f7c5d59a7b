#include "server/host/http/HTTPError.h"
#include "server/video/flow/StreamCodecs.h"
#include "server/video/flow/StreamNetProfile.h"
#include "server/video/flow/StreamTuning.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

struct MaxKbpsCase {
  std::optional<std::string> value;
  int maxKbps;
  int minKbps;
  int startKbps;
};

class MaxKbpsFromEnvironment : public ::testing::TestWithParam<MaxKbpsCase> {};

TEST_P(MaxKbpsFromEnvironment, ClampsAndKeepsTheLimitsConsistent) {
  const auto& c = GetParam();
  Environment env{{"KELO_VIDEO_CODECS", "hevc"}};
  if (c.value) env["KELO_VIDEO_MAX_KBPS"] = *c.value;
  auto tuning = StreamTuning::fromEnvironment(env);
  EXPECT_EQ(tuning.maxKbps, c.maxKbps);
  EXPECT_EQ(tuning.minKbps, c.minKbps);
  EXPECT_EQ(tuning.startKbps, c.startKbps);
}

INSTANTIATE_TEST_SUITE_P(
    Values, MaxKbpsFromEnvironment,
    ::testing::Values(MaxKbpsCase{std::nullopt, 20000, 300, 3500},
                      MaxKbpsCase{"50", 100, 100, 100}, MaxKbpsCase{"0", 100, 100, 100},
                      MaxKbpsCase{"-7", 100, 100, 100}, MaxKbpsCase{"250000", 100000, 300, 3500},
                      MaxKbpsCase{"1000", 1000, 300, 1000}, MaxKbpsCase{"+1000", 1000, 300, 1000},
                      MaxKbpsCase{" 1000", 20000, 300, 3500},
                      MaxKbpsCase{"1000k", 20000, 300, 3500}, MaxKbpsCase{"", 20000, 300, 3500},
                      MaxKbpsCase{"+", 20000, 300, 3500}, MaxKbpsCase{"+-5", 20000, 300, 3500},
                      MaxKbpsCase{"99999999999999999999", 20000, 300, 3500},
                      MaxKbpsCase{"-9223372036854775808", 100, 100, 100}));

TEST(StreamTuning, DefaultsMatchTheTable) {
  const auto& t = StreamTuning::defaults();
  EXPECT_EQ(t.videoWindow, 4);
  EXPECT_EQ(t.maxVideoWindow, 24);
  EXPECT_EQ(t.startKbps, 3500);
  EXPECT_EQ(t.refineMinBitrate, 4000000);
  EXPECT_DOUBLE_EQ(t.cursorMinInterval, 1.0 / 120);
  EXPECT_FALSE(t.cellularMaxKbps.has_value());
  EXPECT_FALSE(t.requestMaxKbps.has_value());
}

StreamNetReport net(std::optional<std::string> iface, std::optional<bool> constrained = {}) {
  StreamNetReport r;
  r.iface = std::move(iface);
  r.constrained = constrained;
  r.route = "tunnel";
  return r;
}

TEST(StreamNetProfile, ChoiceFollowsTheClientReport) {
  const auto& t = StreamTuning::defaults();
  EXPECT_EQ(StreamNetProfile::choose(std::nullopt, t), (StreamNetProfile{"wifi", 20000}));
  EXPECT_EQ(StreamNetProfile::choose(net("cellular", true), t),
            (StreamNetProfile{"constrained", 2500}));
  EXPECT_EQ(StreamNetProfile::choose(net("cellular"), t), (StreamNetProfile{"cellular", 20000}));
  EXPECT_EQ(StreamNetProfile::choose(net("wired"), t), (StreamNetProfile{"wifi", 20000}));
  EXPECT_EQ(StreamNetProfile::choose(net(std::nullopt, false), t),
            (StreamNetProfile{"wifi", 20000}));
}

TEST(StreamNetProfile, RequestedCapIsATestProfileWhateverTheReport) {
  auto t = StreamTuning::defaults();
  t.requestMaxKbps = 800;
  t.maxKbps = 800;
  EXPECT_EQ(StreamNetProfile::choose(net("cellular", true), t), (StreamNetProfile{"test", 800}));
  EXPECT_EQ(StreamNetProfile::choose(std::nullopt, t), (StreamNetProfile{"test", 800}));
}

TEST(StreamNetProfile, CapsStayWithinTheTuningLimits) {
  auto t = StreamTuning::defaults();
  t.cellularMaxKbps = 50000;
  t.constrainedMaxKbps = 100;
  EXPECT_EQ(StreamNetProfile::choose(net("cellular"), t).maxKbps, 20000);
  EXPECT_EQ(StreamNetProfile::choose(net("wifi", true), t).maxKbps, 300);
  t.cellularMaxKbps = 6000;
  EXPECT_EQ(StreamNetProfile::choose(net("cellular"), t).maxKbps, 6000);
}

TEST(StreamCodecs, ParseKeepsKnownNamesOnceInClientOrder) {
  EXPECT_EQ(StreamCodecs::parse(std::string(" HEVC,vp9,,h264,hevc")),
            (std::vector<std::string>{"hevc", "h264"}));
  EXPECT_EQ(StreamCodecs::parse(std::string("\th264\xC2\xA0, hevc")),
            (std::vector<std::string>{"h264", "hevc"}));
  EXPECT_TRUE(StreamCodecs::parse(std::nullopt).empty());
  EXPECT_TRUE(StreamCodecs::parse(std::string("h264\n")).empty());  // line breaks stay
}

TEST(StreamCodecs, ServerAllowedFallsBackToBoth) {
  std::set<VideoCodec> both{VideoCodec::h264, VideoCodec::hevc};
  EXPECT_EQ(StreamCodecs::serverAllowed({}), both);
  EXPECT_EQ(StreamCodecs::serverAllowed({{"KELO_VIDEO_CODECS", "av1"}}), both);
  EXPECT_EQ(StreamCodecs::serverAllowed({{"KELO_VIDEO_CODECS", ""}}), both);
  EXPECT_EQ(StreamCodecs::serverAllowed({{"KELO_VIDEO_CODECS", " HEVC ,av1"}}),
            std::set<VideoCodec>{VideoCodec::hevc});
}

TEST(StreamCodecs, ChooseTakesTheFirstAllowedAndAvailable) {
  auto all = [](VideoCodec) { return true; };
  EXPECT_EQ(StreamCodecs::choose({"hevc"}, {VideoCodec::h264}, all), VideoCodec::h264);
  EXPECT_EQ(StreamCodecs::choose({"hevc", "h264"}, {VideoCodec::h264, VideoCodec::hevc}, all),
            VideoCodec::hevc);
  EXPECT_EQ(StreamCodecs::choose({}, {VideoCodec::h264, VideoCodec::hevc}, all), VideoCodec::h264);
  auto onlyHevc = [](VideoCodec c) { return c == VideoCodec::hevc; };
  EXPECT_EQ(StreamCodecs::choose({"h264"}, {VideoCodec::h264, VideoCodec::hevc}, onlyHevc),
            VideoCodec::hevc);
}

TEST(StreamCodecs, ChooseFailsWith503WhenNothingQualifies) {
  try {
    StreamCodecs::choose({"hevc"}, {VideoCodec::hevc}, [](VideoCodec c) {
      return c == VideoCodec::h264;
    });
    FAIL() << "no error";
  } catch (const HTTPError& error) {
    EXPECT_EQ(error.status, 503);
    EXPECT_EQ(error.message, "this computer can't encode h264 or hevc video");
  }
}

TEST(VideoCodec, RawValuesAndContentTypes) {
  EXPECT_EQ(videoCodecNamed("h264"), VideoCodec::h264);
  EXPECT_EQ(videoCodecNamed("hevc"), VideoCodec::hevc);
  EXPECT_EQ(videoCodecNamed("HEVC"), std::nullopt);
  EXPECT_EQ(contentType(VideoCodec::hevc), "video/hevc");
  EXPECT_EQ(rawValue(allVideoCodecs[0]), "h264");
}

}  // namespace
}  // namespace kelo
