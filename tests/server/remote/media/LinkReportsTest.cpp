#include "server/remote/media/LinkReports.h"

#include "base/Log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelo {
namespace {

struct CapturedLog {
  std::vector<std::string> lines;
  CapturedLog() {
    Log::setSink([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~CapturedLog() { Log::setSink(nullptr); }
};

StreamPlayoutReport report(const Json& json) {
  auto parsed = StreamPlayoutReport::fromJson(json);
  EXPECT_TRUE(parsed) << json.dump();
  return parsed.value_or(StreamPlayoutReport{});
}

StreamRTTSummary rtt(double p90) { return StreamRTTSummary{p90 / 2, p90 / 2, p90, 40}; }

TEST(LinkReports, ReadsTheInnerReportOrTheMessageItself) {
  struct Case {
    const char* message;
    std::optional<std::string> mode;
    std::optional<double> fps;
  };
  const Case cases[] = {
      {R"({"t":"report","mode":"smooth","fps":60})", "smooth", 60},
      {R"({"t":"report","report":{"mode":"latency","fps":30}})", "latency", 30},
      {R"({"t":"report","report":{"mode":"fast"}})", std::nullopt, std::nullopt},
      {R"({"t":"report","report":"smooth","mode":"smooth"})", std::nullopt, std::nullopt},
      {R"({"t":"report"})", std::nullopt, std::nullopt},
      {R"([1,2])", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = LinkReports::read(parseJson(c.message));
    ASSERT_EQ(read.has_value(), c.mode.has_value()) << c.message;
    if (!read) continue;
    EXPECT_EQ(read->mode, *c.mode) << c.message;
    EXPECT_EQ(read->fps, c.fps) << c.message;
  }
}

TEST(LinkReports, TheLinkRoundTripIsASummaryOnceMeasured) {
  kk_link_ffi::LinkStats stats;
  EXPECT_FALSE(LinkReports::rttSummary(stats));
  stats.rttMinMs = 10;
  stats.rttP50Ms = 12;
  stats.rttP90Ms = 20;
  EXPECT_EQ(LinkReports::rttSummary(stats), (StreamRTTSummary{10, 12, 20, 40}));
}

TEST(LinkReports, GradesAtMostOnceASecondAndLogsEachChange) {
  CapturedLog log;
  LinkReports reports("link Test Phone");
  reports.received(report({{"mode", "smooth"}}), rtt(20), 100.0);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].rfind("link Test Phone phone net:", 0), 0u) << log.lines[0];
  // 0.4 s later: recorded, not graded, although the link got much worse.
  reports.received(report({{"mode", "smooth"}}), rtt(400), 100.4);
  EXPECT_EQ(log.lines.size(), 1u);
  reports.received(report({{"mode", "smooth"}}), rtt(150), 101.0);
  reports.received(report({{"mode", "smooth"}}), rtt(150), 102.0);
  reports.received(report({{"mode", "smooth"}}), rtt(20), 103.0);
  ASSERT_EQ(log.lines.size(), 3u);
  for (const auto& line : log.lines) EXPECT_EQ(line.rfind("link Test Phone phone net:", 0), 0u) << line;
  EXPECT_NE(log.lines[1], log.lines[0]);
  EXPECT_EQ(log.lines[2], log.lines[0]);
}

TEST(LinkReports, AnUnknownFirstGradeIsNotLogged) {
  CapturedLog log;
  LinkReports reports("link P");
  reports.received(report({{"mode", "smooth"}}), std::nullopt, 5.0);
  EXPECT_TRUE(log.lines.empty());
}

TEST(LinkReports, TheTailSumsAudioSinceTheLastOneAndKeepsThePhonePart) {
  LinkReports reports("link P");
  EXPECT_FALSE(reports.takeTail());
  reports.received(report({{"mode", "smooth"}, {"audio", {{"underruns", 2}}}}), std::nullopt, 1.0);
  EXPECT_FALSE(reports.takeTail().value_or("").empty());
  // That summary emptied the window: a summary before any report would too.
  reports.received(report({{"mode", "smooth"}, {"audio", {{"underruns", 2}}}}), std::nullopt, 2.0);
  reports.received(report({{"mode", "smooth"}, {"fps", 60}, {"audio", {{"underruns", 3}}}}), std::nullopt, 2.4);
  auto tail = reports.takeTail();
  ASSERT_TRUE(tail);
  StreamAudioReport five;
  five.underruns = 5;
  EXPECT_EQ(*tail, "phone " + report({{"mode", "smooth"}, {"fps", 60}}).compactLine() + "; audio " + five.compactLine());
  auto again = reports.takeTail();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->find("; audio "), std::string::npos) << *again;
  EXPECT_EQ(again->rfind("phone ", 0), 0u);
}

TEST(LinkReports, ASummaryBeforeAnyReportStillEmptiesTheWindow) {
  LinkReports reports("link P");
  EXPECT_FALSE(reports.takeTail());
  reports.received(report({{"mode", "latency"}}), std::nullopt, 1.0);
  EXPECT_EQ(reports.takeTail(), "phone " + report({{"mode", "latency"}}).compactLine());
}

}  // namespace
}  // namespace kelo
