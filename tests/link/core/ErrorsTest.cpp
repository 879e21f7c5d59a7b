#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/Log.h"
#include "link/core/CloseInfo.h"
#include "link/core/LinkError.h"
#include "link/core/Log.h"

using namespace kk_link;
using error::DenyCode;
using error::ErrorKind;
using error::LinkError;
using session::CloseCode;
using session::CloseInfo;

TEST(LinkError, DisplayTextsOfEveryKind) {
  struct Case {
    ErrorKind kind;
    const char* text;
  } cases[] = {
      {ErrorKind::InvalidArgument, "invalid argument: m"}, {ErrorKind::Bind, "bind failed: m"},
      {ErrorKind::Connect, "connect failed: m"},           {ErrorKind::Timeout, "timed out: m"},
      {ErrorKind::Protocol, "protocol error: m"},          {ErrorKind::Closed, "session closed: m"},
      {ErrorKind::Binding, "binding: m"},                  {ErrorKind::Datagram, "datagram: m"},
      {ErrorKind::Io, "m"},                                {ErrorKind::Media, "media: m"},
  };
  for (auto& c : cases) EXPECT_STREQ(LinkError(c.kind, "m").what(), c.text);
  EXPECT_STREQ(LinkError(DenyCode::rateLimited, "slow down").what(), "denied (rate-limited): slow down");
}

TEST(LinkError, DenyCodeParsesOnlyExactTexts) {
  EXPECT_EQ(error::parse_deny_code("unauthorized"), DenyCode::unauthorized);
  EXPECT_EQ(error::parse_deny_code("rate-limited"), DenyCode::rateLimited);
  for (const char* t : {"busy", "", "Unauthorized", "rate_limited", "RATE-LIMITED"})
    EXPECT_EQ(error::parse_deny_code(t), DenyCode::busy) << t;
  EXPECT_EQ(CloseCode::for_deny(DenyCode::busy).number(), 3u);
}

TEST(CloseInfo, CodesAndDescriptions) {
  for (uint64_t n = 0; n <= 6; ++n) {
    EXPECT_FALSE(CloseCode::from_number(n).is_other());
    EXPECT_EQ(CloseCode::from_number(n).number(), n);
  }
  EXPECT_STREQ(CloseCode::from_number(7).name(), "other");
  EXPECT_EQ(CloseCode::from_number(7).number(), 7u);
  EXPECT_STREQ(CloseCode(CloseCode::shuttingDown).name(), "shutting-down");

  EXPECT_EQ((CloseInfo{std::nullopt, "timed out", false}).describe(), "timed out (locally)");
  EXPECT_EQ((CloseInfo{std::nullopt, "", true}).describe(), " (by peer)");
  EXPECT_EQ((CloseInfo{CloseCode::normal, "", false}).describe(), "normal locally");
  EXPECT_EQ((CloseInfo{CloseCode::replaced, "new session", true}).describe(), "replaced by peer: new session");
  EXPECT_EQ((CloseInfo{CloseCode::from_number(99), "x", true}).describe(), "other by peer: x");
}

TEST(LinkLog, SinkReceivesLinesAndFallbackGoesToProcessLog) {
  std::vector<std::string> processLines;
  kelo::Log::setSink([&](std::string_view m) { processLines.emplace_back(m); });
  log::log(log::LogLevel::warn, "link: no sink");
  log::log(9, "link: high level");
  ASSERT_EQ(processLines.size(), 2u);
  EXPECT_EQ(processLines[0], "kk_link::log warn: link: no sink");
  EXPECT_EQ(processLines[1], "kk_link::log error: link: high level");

  std::vector<std::pair<log::LogLevel, std::string>> seen;
  log::set_log_sink(std::make_shared<log::LogSink>(
      [&](log::LogLevel l, std::string_view t) { seen.emplace_back(l, std::string(t)); }));
  log::log(3, "a");
  log::log(9, "b");
  log::set_log_sink(nullptr);
  kelo::Log::setSink(nullptr);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, log::LogLevel::error);
  EXPECT_EQ(seen[1].first, log::LogLevel::error);
  EXPECT_EQ(processLines.size(), 2u);
}

TEST(LinkLog, ReplacingTheSinkWhileItRunsLetsTheOldCallFinish) {
  std::atomic<bool> inside{false}, release{false};
  std::atomic<int> oldCalls{0}, newCalls{0};
  log::set_log_sink(std::make_shared<log::LogSink>([&](log::LogLevel, std::string_view) {
    inside = true;
    while (!release) std::this_thread::yield();
    ++oldCalls;
  }));
  std::thread t([] { log::log(1, "slow"); });
  while (!inside) std::this_thread::yield();
  log::set_log_sink(std::make_shared<log::LogSink>([&](log::LogLevel, std::string_view) { ++newCalls; }));
  log::log(1, "fast");
  release = true;
  t.join();
  log::set_log_sink(nullptr);
  EXPECT_EQ(oldCalls, 1);
  EXPECT_EQ(newCalls, 1);
}
