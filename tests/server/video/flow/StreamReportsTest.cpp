#include "server/video/flow/StreamNetQuality.h"
#include "server/video/flow/StreamReports.h"

#include <gtest/gtest.h>

#include <limits>

namespace kelo {
namespace {

Json parse(const char* text) { return Json::parse(text); }

TEST(StreamPlayoutReport, NeedsAValidMode) {
  EXPECT_FALSE(StreamPlayoutReport::fromJson(parse(R"({"mode":"fast","fps":30})")));
  EXPECT_FALSE(StreamPlayoutReport::fromJson(parse(R"({"fps":30})")));
  EXPECT_FALSE(StreamPlayoutReport::fromJson(parse(R"({"mode":"Smooth"})")));
  EXPECT_FALSE(StreamPlayoutReport::fromJson(parse(R"(["mode","smooth"])")));
  EXPECT_FALSE(StreamPlayoutReport::fromJson(Json()));
  auto bare = StreamPlayoutReport::fromJson(parse(R"({"mode":"smooth","extra":1})"));
  ASSERT_TRUE(bare);
  StreamPlayoutReport expected;
  expected.mode = "smooth";
  EXPECT_EQ(*bare, expected);
  EXPECT_EQ(bare->json(), parse(R"({"mode":"smooth"})"));
}

TEST(StreamPlayoutReport, NumbersMustBeFiniteAndNotNegative) {
  for (const char* fps : {R"("30")", "true", "-1", "null"}) {
    auto text = std::string(R"({"mode":"latency","fps":)") + fps + "}";
    auto report = StreamPlayoutReport::fromJson(Json::parse(text));
    ASSERT_TRUE(report) << fps;
    EXPECT_FALSE(report->fps) << fps;
  }
  auto report = StreamPlayoutReport::fromJson(parse(R"({"mode":"latency","fps":59.94,"bufferMs":0})"));
  EXPECT_EQ(report->fps, 59.94);
  EXPECT_EQ(report->json(), parse(R"({"mode":"latency","fps":59.9,"bufferMs":0.0})"));
}

TEST(StreamPlayoutReport, CompactLineNamesThePresentValues) {
  auto report = StreamPlayoutReport::fromJson(parse(
      R"({"mode":"smooth","fps":59.94,"hitchesPerSec":0.25,"stall150PerSec":0,"bufferMs":42.4,"jitterP95Ms":7.6,"decodeMs":3})"));
  EXPECT_EQ(report->compactLine(), "smooth 59.9 fps hitch 0.2/s stall 0.0/s buf 42 ms jit 8 ms");
  EXPECT_EQ(StreamPlayoutReport::fromJson(parse(R"({"mode":"latency"})"))->compactLine(), "latency");
}

TEST(StreamPlayoutReport, CarriesNetworkAndAudioReports) {
  auto report = StreamPlayoutReport::fromJson(
      parse(R"({"mode":"smooth","net":{"iface":"wifi"},"audio":{"underruns":2},"touchBufferMs":5})"));
  ASSERT_TRUE(report->net);
  EXPECT_EQ(report->net->iface, "wifi");
  ASSERT_TRUE(report->audio);
  EXPECT_EQ(report->audio->underruns, 2);
  EXPECT_EQ(report->json(),
            parse(R"({"mode":"smooth","touchBufferMs":5.0,"net":{"iface":"wifi"},"audio":{"underruns":2}})"));
  // A "net" that is not an object is simply absent.
  EXPECT_FALSE(StreamPlayoutReport::fromJson(parse(R"({"mode":"smooth","net":3})"))->net);
}

TEST(StreamNetReport, StringsAndBooleansAreExact) {
  auto capital = StreamNetReport::fromJson(parse(R"({"iface":"Cellular"})"));
  ASSERT_TRUE(capital);
  EXPECT_FALSE(capital->iface);
  auto r = StreamNetReport::fromJson(
      parse(R"({"iface":"cellular","constrained":1,"route":"tunnel","radio":"lte","expensive":true})"));
  EXPECT_EQ(r->iface, "cellular");
  EXPECT_FALSE(r->constrained);
  EXPECT_EQ(r->route, "tunnel");
  EXPECT_EQ(r->radio, "lte");
  EXPECT_EQ(r->expensive, true);
  EXPECT_TRUE(StreamNetReport::fromJson(Json::object()));
  EXPECT_FALSE(StreamNetReport::fromJson(Json("wifi")));
}

TEST(StreamNetReport, CountsAreCappedAndRounded) {
  auto r = StreamNetReport::fromJson(parse(
      R"({"inputRttMs":{"p50":40.04,"p90":90,"n":250000.4},"failures":2.5,"rxKbps":3200.4})"));
  EXPECT_EQ(r->inputRttP50Ms, 40.04);
  EXPECT_EQ(r->inputRttP90Ms, 90);
  EXPECT_EQ(r->inputRttSamples, 100000);
  EXPECT_EQ(r->failures, 3);
  EXPECT_EQ(r->json(),
            parse(R"({"inputRttMs":{"p50":40.0,"p90":90.0,"n":100000},"failures":3,"rxKbps":3200.0})"));
  EXPECT_EQ(StreamNetReport::fromJson(parse(R"({"failures":99999})"))->failures, 10000);
  EXPECT_EQ(StreamNetReport::fromJson(parse(R"({"failures":1e300})"))->failures, 10000);
  auto rtt = StreamNetReport::fromJson(parse(R"({"inputRttMs":[1,2]})"));
  EXPECT_FALSE(rtt->inputRttP50Ms);
  EXPECT_EQ(rtt->json(), Json::object());
}

TEST(StreamAudioReport, NumbersAreClampedIntoTheirRanges) {
  auto r = StreamAudioReport::fromJson(parse(
      R"({"skewMs":-5000,"underruns":2.5,"bluetooth":1,"outputMs":-3,"addedMs":9000,"late":1e300,"kbps":"64"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->skewMs, -3000);
  EXPECT_EQ(r->underruns, 3);
  EXPECT_FALSE(r->bluetooth);
  EXPECT_EQ(r->outputMs, 0);
  EXPECT_EQ(r->addedMs, 5000);
  EXPECT_EQ(r->late, 100000);
  EXPECT_FALSE(r->kbps);
  EXPECT_EQ(r->json(),
            parse(R"({"skewMs":-3000.0,"underruns":3,"outputMs":0.0,"addedMs":5000.0,"late":100000})"));
}

StreamAudioReport audio(const char* text) { return *StreamAudioReport::fromJson(Json::parse(text)); }

TEST(StreamAudioReport, CompactLine) {
  EXPECT_EQ(audio(R"({"depthMs":80,"underruns":4})").compactLine(), "underruns 4");
  EXPECT_EQ(audio(R"({"addedMs":120,"depthMs":80,"outputMs":20,"ioMs":5,"bluetooth":true})")
                .compactLine(),
            "delay 120 ms (buffer 80 output 25 bluetooth)");
  EXPECT_EQ(audio(R"({"addedMs":120,"ioMs":5,"bluetooth":false})").compactLine(),
            "delay 120 ms (output 5)");
  EXPECT_EQ(audio(R"({"addedMs":99.6,"underruns":0})").compactLine(), "delay 100 ms underruns 0");
  EXPECT_EQ(audio("{}").compactLine(), "-");
}

TEST(StreamAudioReport, MergingAddsCountersAndKeepsTheNewerRest) {
  auto merged = audio(R"({"underruns":2,"outputMs":20,"stretchMs":5})")
                    .merged(audio(R"({"underruns":3,"late":1})"));
  EXPECT_EQ(merged.underruns, 5);
  EXPECT_EQ(merged.late, 1);
  EXPECT_EQ(merged.stretchMs, 5);
  EXPECT_FALSE(merged.outputMs);
  EXPECT_FALSE(merged.cuts);
}

TEST(StreamRTTSummary, MinimumAndNearestRankPercentiles) {
  auto s = StreamRTTSummary::fromMs({30, 10, 20});
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (StreamRTTSummary{10, 20, 30, 3}));
  EXPECT_FALSE(StreamRTTSummary::fromMs({}));
  EXPECT_EQ(*StreamRTTSummary::fromMs({5}), (StreamRTTSummary{5, 5, 5, 1}));
}

struct GradeCase {
  std::optional<StreamRTTSummary> acks;
  const char* client;  // JSON of the client's network report, or null
  StreamNetQuality::Grade grade;
  std::vector<std::string> reasons;
  bool byInput;
  std::optional<double> jitterMs;
};

class Grading : public ::testing::TestWithParam<GradeCase> {};

TEST_P(Grading, GradesFromTheBestMeasurements) {
  const auto& c = GetParam();
  std::optional<StreamNetReport> client;
  if (c.client) client = StreamNetReport::fromJson(Json::parse(c.client));
  auto q = StreamNetQuality::graded(c.acks, client);
  EXPECT_EQ(q.grade, c.grade);
  EXPECT_EQ(q.reasons, c.reasons);
  EXPECT_EQ(q.byInput, c.byInput);
  EXPECT_EQ(q.jitterMs, c.jitterMs);
  EXPECT_EQ(q.rtt.has_value(), !c.byInput && c.acks && c.acks->samples >= 5);
}

using G = StreamNetQuality::Grade;
using R = std::vector<std::string>;

INSTANTIATE_TEST_SUITE_P(
    Values, Grading,
    ::testing::Values(
        GradeCase{StreamRTTSummary{20, 30, 40, 4}, nullptr, G::unknown, R{"few-samples"}, false, {}},
        GradeCase{StreamRTTSummary{20, 30, 40, 5}, nullptr, G::good, R{}, false, 20},
        GradeCase{StreamRTTSummary{100, 110, 120, 5}, nullptr, G::fair, R{"rtt"}, false, 20},
        GradeCase{StreamRTTSummary{20, 50, 90, 5}, nullptr, G::fair, R{"jitter"}, false, 70},
        GradeCase{StreamRTTSummary{20, 50, 110, 5}, nullptr, G::poor, R{"jitter"}, false, 90},
        GradeCase{StreamRTTSummary{20, 50, 260, 5}, nullptr, G::poor, R{"rtt", "jitter"}, false, 240},
        GradeCase{StreamRTTSummary{20, 30, 40, 5}, R"({"failures":3})", G::poor, R{"failures"}, false, 20},
        GradeCase{std::nullopt, R"({"inputRttMs":{"p50":40,"p90":60,"n":5},"failures":1})", G::fair,
                  R{"failures"}, true, 20},
        GradeCase{std::nullopt, R"({"inputRttMs":{"p90":60,"n":5}})", G::good, R{}, true, {}},
        GradeCase{std::nullopt, R"({"inputRttMs":{"p50":40,"p90":60,"n":4}})", G::unknown,
                  R{"few-samples"}, false, {}},
        GradeCase{std::nullopt, R"({"failures":3})", G::poor, R{"failures", "few-samples"}, false, {}},
        GradeCase{std::nullopt, R"({"failures":2})", G::fair, R{"failures", "few-samples"}, false, {}},
        GradeCase{std::nullopt, nullptr, G::unknown, R{"few-samples"}, false, {}}));

TEST(StreamNetQuality, JSONLeavesOutByInputAndTheSampleCount) {
  auto q = StreamNetQuality::graded(StreamRTTSummary{20.04, 30, 40.06, 5}, std::nullopt);
  EXPECT_EQ(q.json(), parse(R"({"grade":"good","reasons":[],"rttMs":{"min":20.0,"p50":30.0,"p90":40.1},"jitterMs":20.0})"));
  auto few = StreamNetQuality::graded(std::nullopt, std::nullopt);
  EXPECT_EQ(few.json(), parse(R"({"grade":"unknown","reasons":["few-samples"]})"));
}

TEST(StreamNetQuality, LineExample) {
  auto client = StreamNetReport::fromJson(parse(
      R"({"route":"tunnel","iface":"cellular","radio":"lte","constrained":true,"inputRttMs":{"p50":40,"p90":90,"n":12},"rxKbps":3200,"failures":1})"));
  auto q = StreamNetQuality::graded(StreamRTTSummary{20, 35, 140, 9}, client);
  EXPECT_EQ(q.line(client),
            "phone net: tunnel cellular lte low-data rtt 20/35/140 ms jitter 120 ms input 40/90 (12) "
            "rx 3.2 Mbps fail 1 \u2192 poor (jitter)");
}

TEST(StreamNetQuality, LineByInputWithoutAClientPart) {
  auto client = StreamNetReport::fromJson(parse(R"({"inputRttMs":{"p90":60,"n":5}})"));
  auto q = StreamNetQuality::graded(std::nullopt, client);
  EXPECT_EQ(q.line(client), "phone net: input -/60 (5) \u2192 good by input");
  EXPECT_EQ(StreamNetQuality::graded(std::nullopt, std::nullopt).line(std::nullopt),
            "phone net: \u2192 unknown (few-samples)");
}

TEST(StreamNetQuality, GradeRawValues) {
  EXPECT_EQ(netGradeNamed("fair"), G::fair);
  EXPECT_EQ(netGradeNamed("Fair"), std::nullopt);
  EXPECT_EQ(rawValue(G::unknown), "unknown");
}

}  // namespace
}  // namespace kelo
