#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "link/core/quic/Linger.h"

namespace kk_link::test {
namespace {

using transport::quic::Linger;
using transport::quic::runnable_tasks;

TEST(Linger, RunnableTasksFromLoadavg) {
  struct Case {
    std::string_view line;
    std::optional<unsigned> running;
  };
  const Case cases[] = {
      {"0.52 0.58 0.59 3/467 12345\n", 3},
      {"41.20 38.00 30.10 17/1200 99", 17},
      {"0.00 0.00 0.00 1/80 1", 1},
      {"0.52 0.58 0.59 /467 12345", std::nullopt},
      {"0.52 0.58 0.59 3", std::nullopt},
      {"0.52 0.58", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(runnable_tasks(c.line), c.running) << c.line;
}

TEST(Linger, SpinsOnlyWhileAProcessorIsIdleAndResamplesNowAndThen) {
  std::optional<unsigned> running = 2;
  int samples = 0;
  Linger linger(4, [&] {
    ++samples;
    return running;
  });
  Linger::Clock::time_point t{};
  EXPECT_TRUE(linger.worthwhile(t));
  // Every processor busy: the answer changes only at the next sample.
  running = 4;
  EXPECT_TRUE(linger.worthwhile(t + Linger::kResample / 2));
  EXPECT_EQ(samples, 1);
  EXPECT_FALSE(linger.worthwhile(t + Linger::kResample));
  EXPECT_EQ(samples, 2);
  running = 9;
  EXPECT_FALSE(linger.worthwhile(t + 2 * Linger::kResample));
  // A count that cannot be had keeps the spin.
  running = std::nullopt;
  EXPECT_TRUE(linger.worthwhile(t + 3 * Linger::kResample));
  running = 3;
  EXPECT_TRUE(linger.worthwhile(t + 4 * Linger::kResample));
  EXPECT_EQ(samples, 5);
}

TEST(Linger, ReadsThisMachinesCount) {
  if (!std::filesystem::exists("/proc/loadavg")) GTEST_SKIP() << "no /proc/loadavg here";
  // Whatever else runs, this test's own thread is runnable while it reads.
  auto running = transport::quic::runnable_tasks_now();
  ASSERT_TRUE(running.has_value());
  EXPECT_GE(*running, 1u);
}

}  // namespace
}  // namespace kk_link::test
