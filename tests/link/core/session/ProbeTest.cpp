#include <gtest/gtest.h>

#include <cmath>
#include <future>

#include "../SessionHarness.h"
#include "base/async/Clock.h"
#include "link/core/session/Probe.h"

namespace kk_link::test {
namespace {

TEST(ProbeArithmetic, RatesDurationsStreamsAndSizes) {
  EXPECT_EQ(probe::mbps_hundredth(12'345'678), 12.35);
  EXPECT_EQ(probe::mbps_hundredth(5'000), 0.01);
  EXPECT_EQ(probe::requested_ms(kelo::Json::parse(R"({"ms":50})")), 1'000u);
  EXPECT_EQ(probe::requested_ms(kelo::Json::parse(R"({"ms":50000})")), 20'000u);
  EXPECT_EQ(probe::requested_ms(kelo::Json::parse(R"({"ms":-5})")), 8'000u);
  EXPECT_EQ(probe::requested_ms(kelo::Json::parse(R"({"ms":1500.5})")), 8'000u);
  EXPECT_EQ(probe::requested_ms(kelo::Json::parse(R"({"ms":"3000"})")), 8'000u);
  EXPECT_EQ(probe::requested_stream(kelo::Json::parse(R"({"stream":255})")), 255);
  EXPECT_FALSE(probe::requested_stream(kelo::Json::parse(R"({"stream":0})")));
  EXPECT_FALSE(probe::requested_stream(kelo::Json::parse(R"({"stream":256})")));
  EXPECT_EQ(probe::filler_size(8'000'000, 60), 16'666u);
  EXPECT_EQ(probe::filler_size(1'000, 60), 1'000u);
  EXPECT_EQ(probe::filler_size(1e12, 1), 1'048'576u);
  auto empty = probe::ProbeServerReport::from_message(kelo::Json::object());
  EXPECT_EQ(empty.reason, "done");
  EXPECT_FALSE(empty.sentMbps);
  EXPECT_EQ(empty.frames, 0u);
}

struct ProbeOverSession : ConnectedSessions {};

// The error a probe run fails with.
error::LinkError failed_run(session::Session s) {
  try {
    run(probe::run(s, 1'000));
  } catch (const error::LinkError& e) {
    return e;
  }
  ADD_FAILURE() << "the run did not fail";
  return error::LinkError(error::ErrorKind::Io, "");
}

TEST_F(ProbeOverSession, ServerFillsTheStreamAndReports) {
  auto report = asio::co_spawn(runtime::runtime().executor(), probe::run(client, 1'000), asio::use_future);
  ASSERT_TRUE(advance_until(clock, [&] { return report.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 8.0));
  probe::ProbeReport r = report.get();
  ASSERT_TRUE(r.server);
  EXPECT_EQ(r.server->reason, "done");
  EXPECT_GT(r.server->frames, 0u);
  // The session's first media: the rate sent counts from the start of the media clock, so it
  // is at least the filler's bytes over the run (headers and parity come on top).
  ASSERT_TRUE(r.server->sentMbps);
  double fillerMbps = double(r.server->bytes) * 8 / (double(r.durationMs) / 1e3) / 1e6;
  EXPECT_GE(*r.server->sentMbps, fillerMbps * 0.9);
  EXPECT_LT(*r.server->sentMbps, fillerMbps * 3);
  EXPECT_GE(r.durationMs, 1'000u);  // the server's whole milliseconds of filling
  EXPECT_LT(r.durationMs, 1'100u);
  EXPECT_GT(r.frames, 0u);
  EXPECT_EQ(r.to_json()["transport"], "quic");
  // The probe's stream is closed again on both sides.
  EXPECT_FALSE(server.inner()->bitrate.video_active());
}

TEST_F(ProbeOverSession, RefusalOfTheServerFailsTheRun) {
  server.media().open_video(255);  // the stream the client picks first
  error::LinkError e = failed_run(client);
  EXPECT_EQ(e.kind(), error::ErrorKind::Media);
  EXPECT_EQ(e.message(), "speed test: that stream is open");
}

TEST_F(ProbeOverSession, OneRunAtATimePerSession) {
  auto first = asio::co_spawn(runtime::runtime().executor(), probe::run(client, 1'000), asio::use_future);
  settle();
  error::LinkError e = failed_run(client);
  EXPECT_EQ(e.kind(), error::ErrorKind::InvalidArgument);
  EXPECT_EQ(e.message(), "a speed test is running");
  ASSERT_TRUE(advance_until(clock, [&] { return first.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 8.0));
  EXPECT_EQ(first.get().server->reason, "done");
}

bool serving(session::Session& s) {
  media::Driver& d = s.media();
  std::lock_guard lock(d.serving_mutex());
  return d.serving().has_value();
}

TEST_F(ProbeOverSession, AStopEndsTheFillerWhenItArrives) {
  struct Case {
    const char* when;
    bool justAfterATick;  // the filler's tick has fired, the filler has not run yet
  };
  const Case cases[] = {{"while the filler waits", false}, {"just after a tick fired", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    auto report = asio::co_spawn(runtime::runtime().executor(), probe::run(client, 8'000), asio::use_future);
    ASSERT_TRUE(advance_until(clock, [&] { return serving(server); }, 2.0));
    if (c.justAfterATick) {
      HeldRuntime held;
      clock.advance(0.017);
      probe::stop(*server.inner());
    } else {
      probe::stop(*server.inner());
    }
    ASSERT_TRUE(advance_until(clock, [&] { return report.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 15.0));
    probe::ProbeReport r = report.get();
    ASSERT_TRUE(r.server);
    EXPECT_EQ(r.server->reason, "stopped");
    EXPECT_LT(r.durationMs, 1'000u);
    EXPECT_FALSE(serving(server));
  }
}

// The control reader asks for a stop without waiting for the media engine, which a sender on
// another thread may hold for a while.
TEST_F(ProbeOverSession, AStopDoesNotWaitForTheMediaEngine) {
  auto report = asio::co_spawn(runtime::runtime().executor(), probe::run(client, 8'000), asio::use_future);
  ASSERT_TRUE(advance_until(clock, [&] { return serving(server); }, 2.0));
  std::future<void> stopped;
  {
    std::lock_guard engine(server.media().engine_mutex());
    stopped = std::async(std::launch::async, [&] { probe::stop(*server.inner()); });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  stopped.get();
  ASSERT_TRUE(advance_until(clock, [&] { return report.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 15.0));
  EXPECT_EQ(report.get().server->reason, "stopped");
}

// A filler that ends exactly on its deadline reports the whole duration, also when the clock's
// seconds cannot hold the start and the deadline exactly.
struct ProbeEndingOnItsDeadline : ConnectedSessions, ::testing::WithParamInterface<uint64_t> {};

TEST_P(ProbeEndingOnItsDeadline, ReportsTheWholeDuration) {
  uint64_t ms = GetParam();
  double duration = double(ms) / 1000.0;
  // A start whose deadline, taken back to a span, falls just short of the duration: the two lie
  // on either side of a power of two, where the seconds lose a bit.
  double start = 1024.0 - duration / 2;
  ASSERT_GT(start, clock.now());
  for (int i = 0; i < 100 && (start + duration) - start >= duration; ++i) start = std::nextafter(start, 2'000.0);
  ASSERT_LT((start + duration) - start, duration);
  clock.advanceTo(start);
  auto report = asio::co_spawn(runtime::runtime().executor(), probe::run(client, ms), asio::use_future);
  settle();  // the request reaches the server and its filler starts without the clock moving
  ASSERT_TRUE(serving(server));
  ASSERT_TRUE(advance_until(clock, [&] { return clock.now() >= start + duration - 0.01; }, duration, 0.005));
  clock.advanceTo(start + duration);
  ASSERT_TRUE(advance_until(clock, [&] { return report.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 8.0));
  probe::ProbeReport r = report.get();
  ASSERT_TRUE(r.server);
  EXPECT_EQ(r.server->reason, "done");
  EXPECT_EQ(r.durationMs, ms);
}

INSTANTIATE_TEST_SUITE_P(Durations, ProbeEndingOnItsDeadline, ::testing::Values(1'000u, 8'000u, 20'000u));

TEST_F(ProbeOverSession, ServerRefusesToRunAProbe) {
  EXPECT_EQ(failed_run(server).message(), "the speed test runs from the client");
}

}  // namespace
}  // namespace kk_link::test
