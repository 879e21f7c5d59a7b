#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

#include "link/core/endpoint/Binding.h"
#include "link/core/quic/Linger.h"
#include "link/core/quic/QuicEngine.h"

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

TEST(Linger, SpinsLongWhileAProcessorIsIdleShortElseAndResamplesNowAndThen) {
  std::optional<unsigned> running = 2;
  int samples = 0;
  Linger linger(4, [&] {
    ++samples;
    return running;
  });
  const Linger::Clock::duration idle = Linger::kSpin, busy = Linger::kBusySpin;
  ASSERT_LT(busy, idle);
  Linger::Clock::time_point t{};
  EXPECT_EQ(linger.spin(t), idle);
  // Every processor busy: the answer changes only at the next sample.
  running = 4;
  EXPECT_EQ(linger.spin(t + Linger::kResample / 2), idle);
  EXPECT_EQ(samples, 1);
  EXPECT_EQ(linger.spin(t + Linger::kResample), busy);
  EXPECT_EQ(samples, 2);
  running = 9;
  EXPECT_EQ(linger.spin(t + 2 * Linger::kResample), busy);
  // A count that cannot be had keeps the long spin.
  running = std::nullopt;
  EXPECT_EQ(linger.spin(t + 3 * Linger::kResample), idle);
  running = 3;
  EXPECT_EQ(linger.spin(t + 4 * Linger::kResample), idle);
  EXPECT_EQ(samples, 5);
}

TEST(Linger, ReadsThisMachinesCount) {
  if (!std::filesystem::exists("/proc/loadavg")) GTEST_SKIP() << "no /proc/loadavg here";
  // Whatever else runs, this test's own thread is runnable while it reads.
  auto running = transport::quic::runnable_tasks_now();
  ASSERT_TRUE(running.has_value());
  EXPECT_GE(*running, 1u);
}

// Nanoseconds thread `tid` of this process ran (the first field of its schedstat).
uint64_t ranNs(const std::string& tid) {
  std::ifstream stat("/proc/self/task/" + tid + "/schedstat");
  uint64_t ns = 0;
  stat >> ns;
  return ns;
}

// The spin comes only after work: an endpoint with nothing to do sleeps.
TEST(Linger, AnEndpointWithoutTrafficCostsNoProcessorTime) {
  if (!std::filesystem::exists("/proc/self/task/" + std::to_string(gettid()) + "/schedstat"))
    GTEST_SKIP() << "no schedstat here";
  transport::quic::Engine::Config c;
  c.secretKey = binding::generate_link_key();
  c.sockets = {{asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), true}};
  auto engine = transport::quic::Engine::start(c);
  std::promise<pid_t> tid;
  asio::post(engine->io(), [&] { tid.set_value(gettid()); });
  std::string lane = std::to_string(tid.get_future().get());
  uint64_t start = ranNs(lane);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(ranNs(lane) - start, uint64_t(3'000'000));
  engine->shutdown();
}

}  // namespace
}  // namespace kk_link::test
