#include "app/status/StatusMonitor.h"

#include "app/ManualMainLoop.h"
#include "support/ScriptedUnixService.h"
#include "support/ServiceProcess.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

const std::string binary = KELO_BINARY_DIR "/src/main/kelo-desk";

class StatusMonitorTest : public testing::Test {
 protected:
  TempFolder temp;
  ManualMainLoop loop;
  std::vector<std::optional<ServiceStatus>> updates;
  std::unique_ptr<StatusMonitor> monitor;

  void makeMonitor(const std::string& socket) {
    monitor = std::make_unique<StatusMonitor>(loop, socket);
    monitor->onUpdate = [this](const std::optional<ServiceStatus>& status) { updates.push_back(status); };
  }
  void awaitUpdates(size_t count) {
    while (updates.size() < count) ASSERT_TRUE(loop.awaitPost());
  }
};

TEST_F(StatusMonitorTest, AnErrorAnswerIsAStatusAndRemoteIsStillAsked) {
  ScriptedUnixService service(temp / "s.sock");
  service.json("GET /status", 503, R"({"error":"E"})");
  service.json("GET /remote", 200, R"({"enabled":true,"name":"Studio"})");
  makeMonitor(service.path());
  monitor->start();
  EXPECT_TRUE(monitor->inFlight());
  awaitUpdates(1);
  ASSERT_TRUE(updates[0]);
  EXPECT_FALSE(updates[0]->ok);
  EXPECT_EQ(updates[0]->error, "E");
  ASSERT_TRUE(monitor->remote());
  EXPECT_EQ(monitor->remote()->name, "Studio");
  EXPECT_FALSE(monitor->inFlight());

  // Without remote access the service answers /remote with 404: a status, no remote rows.
  service.json("GET /remote", 404, R"({"error":"no such endpoint"})");
  loop.advance(5);
  awaitUpdates(2);
  EXPECT_TRUE(monitor->latest());
  EXPECT_FALSE(monitor->remote());
}

TEST_F(StatusMonitorTest, NoServiceClearsWhatWasRead) {
  {
    ScriptedUnixService service(temp / "s.sock");
    service.json("GET /status", 200, R"({"ok":true})");
    service.json("GET /remote", 200, R"({})");
    makeMonitor(service.path());
    monitor->start();
    awaitUpdates(1);
    ASSERT_TRUE(monitor->latest() && monitor->remote());
  }
  loop.advance(5);
  awaitUpdates(2);
  EXPECT_EQ(updates[1], std::nullopt);
  EXPECT_FALSE(monitor->latest());
  EXPECT_FALSE(monitor->remote());
}

TEST_F(StatusMonitorTest, BodiesThatAreNoObjectGiveNothing) {
  struct Case {
    std::string status;
    bool hasStatus;
    std::string remote;
    bool hasRemote;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n[1]", false, "", false},
      {"HTTP/1.1 200 OK\r\n\r\nnot json", false, "", false},
      {"HTTP/2 200\r\n\r\n{}", false, "", false},
      {"HTTP/1.1 200 OK\r\n\r\n{}", true, "HTTP/1.1 200 OK\r\n\r\n\"text\"", false},
      {"HTTP/1.1 200 OK\r\n\r\n{}", true, "HTTP/1.1 200 OK\r\n\r\n{}", true},
  };
  ScriptedUnixService service(temp / "s.sock");
  for (const Case& c : cases) {
    service.answer("GET /status", c.status);
    service.answer("GET /remote", c.remote);
    auto [status, remote] = StatusMonitor::poll(service.path());
    EXPECT_EQ(status.has_value(), c.hasStatus) << c.status;
    EXPECT_EQ(remote.has_value(), c.hasRemote) << c.remote;
  }
  // No status, no second request.
  size_t remoteAsks = 0;
  for (const auto& request : service.requests()) remoteAsks += request.path == "/remote";
  EXPECT_EQ(remoteAsks, 2u);
}

TEST_F(StatusMonitorTest, TicksDuringASlowPollStartNoSecondOne) {
  ScriptedUnixService service(temp / "s.sock");
  service.hang("GET /status");
  makeMonitor(service.path());
  monitor->start();
  loop.advance(5);
  loop.advance(5);
  monitor->refresh();
  // The hanging poll ends at its 2 s read bound.
  awaitUpdates(1);
  EXPECT_EQ(updates[0], std::nullopt);
  EXPECT_EQ(service.requests().size(), 1u);
  EXPECT_FALSE(monitor->inFlight());
}

TEST_F(StatusMonitorTest, PermissionRequestPostsAnEmptyObject) {
  ScriptedUnixService service(temp / "s.sock");
  service.json("POST /permissions/request", 200, R"({"ok":true})");
  service.json("GET /status", 200, R"({"ok":true})");
  makeMonitor(service.path());
  monitor->requestPermissions();
  // The serial queue runs the request before this poll.
  monitor->refresh();
  awaitUpdates(1);
  auto requests = service.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/permissions/request");
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_NE(requests[0].head.find("Content-Length: 2"), std::string::npos);
}

TEST_F(StatusMonitorTest, RemoteCallsAnswerOnTheMainThread) {
  ScriptedUnixService service(temp / "s.sock");
  service.json("POST /remote/pairing", 200, R"({"pairing":{"code":"42","expiresAt":1000}})");
  std::vector<std::optional<RemoteStatus>> results;
  RemoteCalls::call(loop, service.path(), "POST", "/remote/pairing", std::nullopt,
                    [&](std::optional<RemoteStatus> status) { results.push_back(status); });
  RemoteCalls::call(loop, service.path(), "POST", "/remote/direct", Json{{"enabled", true}},
                    [&](std::optional<RemoteStatus> status) { results.push_back(status); });
  while (results.size() < 2) ASSERT_TRUE(loop.awaitPost());
  ASSERT_TRUE(results[0] && results[0]->pairing);
  EXPECT_EQ(results[0]->pairing->code, "42");
  EXPECT_FALSE(results[1]);  // 404
  auto requests = service.requests();
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_EQ(requests[1].body, R"({"enabled":true})");
  EXPECT_EQ(RemoteCalls::bodyFor("GET", std::nullopt), std::nullopt);
}

size_t statusAsks(const ScriptedUnixService& service) {
  size_t count = 0;
  for (const auto& request : service.requests()) count += request.path == "/status";
  return count;
}

// An idle app sleeps: with the event feed held and nothing that changes unannounced, the polls
// pause; an event line or the feed's end brings a poll, and polling resumes once the feed goes.
TEST_F(StatusMonitorTest, TheEventFeedPausesThePollsWhileNothingChangesUnannounced) {
  ScriptedUnixService service(temp / "s.sock");
  service.json("GET /status", 200, R"({"ok":true,"screenRecording":true,"accessibility":true})");
  service.stream("GET /events");
  makeMonitor(service.path());
  monitor->start();
  awaitUpdates(1);
  while (!monitor->quiet()) ASSERT_TRUE(loop.awaitPost());
  loop.advance(5);  // the poll armed before the feed was held
  awaitUpdates(2);
  EXPECT_FALSE(monitor->polling());
  size_t asked = statusAsks(service);
  for (int tick = 0; tick < 12; ++tick) loop.advance(5);
  EXPECT_EQ(statusAsks(service), asked) << "a minute without a poll";

  // A ping is no news; a state line is.
  service.push(R"({"type":"ping"})");
  service.push(R"({"console":null,"states":[],"type":"state"})");
  awaitUpdates(3);
  EXPECT_EQ(statusAsks(service), asked + 1);

  // A status that can change unannounced: polls every 5 s again, the feed still held.
  service.json("GET /status", 200, R"({"ok":true,"screenRecording":false,"accessibility":true})");
  service.push(R"({"type":"state"})");
  awaitUpdates(4);
  EXPECT_FALSE(monitor->quiet());
  EXPECT_TRUE(monitor->polling());
  loop.advance(5);
  awaitUpdates(5);

  // The feed ends (the service went): a poll at once, and the polls go on.
  service.json("GET /status", 200, R"({"ok":true,"screenRecording":true,"accessibility":true})");
  loop.advance(5);
  awaitUpdates(6);
  while (!monitor->quiet()) ASSERT_TRUE(loop.awaitPost());
  service.endStreams();
  awaitUpdates(7);
  EXPECT_TRUE(monitor->polling());
  // The service answered that poll: its feed is held again.
  while (!monitor->quiet()) ASSERT_TRUE(loop.awaitPost());
  EXPECT_EQ(service.openStreams(), 1u);
}

// The service goes while the poll its last event line asked for is being answered: that answer
// is older than the feed's end, so one more poll follows it at once, not at the next tick.
TEST_F(StatusMonitorTest, TheFeedsEndDuringAPollBringsAnotherPoll) {
  const std::string quiet = R"({"ok":true,"screenRecording":true,"accessibility":true})";
  ScriptedUnixService service(temp / "s.sock");
  service.json("GET /status", 200, quiet);
  service.stream("GET /events");
  makeMonitor(service.path());
  monitor->start();
  awaitUpdates(1);
  while (!monitor->quiet()) ASSERT_TRUE(loop.awaitPost());
  size_t asked = statusAsks(service);
  size_t seen = updates.size();

  service.hang("GET /status");
  service.push(R"({"type":"state"})");
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (statusAsks(service) == asked && std::chrono::steady_clock::now() < until) {
    loop.awaitPost(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(statusAsks(service), asked + 1);
  service.endStreams();
  while (monitor->feedHeld()) ASSERT_TRUE(loop.awaitPost());
  service.json("GET /status", 200, quiet);  // the held poll is answered now
  awaitUpdates(seen + 2);
  EXPECT_EQ(statusAsks(service), asked + 2);
}

TEST_F(StatusMonitorTest, WhatKeepsThePollsGoingBesideTheFeed) {
  struct Case {
    std::string status;
    std::optional<std::string> remote;
    bool keepPolling;
    bool quiet;
  };
  const std::string fine = R"({"ok":true,"screenRecording":true,"accessibility":true})";
  const Case cases[] = {
      {fine, std::nullopt, false, true},
      {fine, R"({"enabled":false})", false, true},
      {fine, R"({"enabled":true})", false, false},
      {fine, std::nullopt, true, false},
      {R"({"ok":true,"screenRecording":true,"accessibility":false})", std::nullopt, false, false},
      {R"({"ok":false,"screenRecording":true,"accessibility":true})", std::nullopt, false, false},
      {R"({"ok":true,"screenRecording":true,"accessibility":true,"error":"E"})", std::nullopt, false, false},
      {R"({"ok":true,"screenRecording":true,"accessibility":true,"automation":{"active":true}})", std::nullopt, false,
       false},
  };
  for (const Case& c : cases) {
    ScriptedUnixService service(temp / "s.sock");
    service.json("GET /status", 200, c.status);
    if (c.remote) service.json("GET /remote", 200, *c.remote);
    service.stream("GET /events");
    updates.clear();
    makeMonitor(service.path());
    bool keep = c.keepPolling;
    monitor->keepPolling = [keep] { return keep; };
    monitor->start();
    awaitUpdates(1);
    // The feed is held once its 200 has reached the main thread.
    while (!monitor->feedHeld()) ASSERT_TRUE(loop.awaitPost()) << c.status;
    EXPECT_EQ(monitor->quiet(), c.quiet) << c.status << " " << c.remote.value_or("");
    if (!c.quiet) {
      loop.advance(5);
      awaitUpdates(2);
      EXPECT_TRUE(monitor->polling()) << c.status;
    }
    monitor.reset();
  }
}

TEST_F(StatusMonitorTest, ReadsTheRealServicesStatus) {
  std::string socket = temp / "screen.sock";
  ServiceProcess service(binary, {"--socket", socket}, {"KELO_PLATFORM=virtual"});
  ASSERT_TRUE(service.waitForLine("listening on " + socket));
  auto [status, remote] = StatusMonitor::poll(socket);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->ok);
  EXPECT_EQ(status->error, std::nullopt);
  // Started without --remote: no remote routes.
  EXPECT_FALSE(remote);
  // Its event feed is held, and its end brings a poll that finds nobody. An event line of the
  // service's last moments may bring a poll of its own that finds nobody first, read while the
  // feed is still held: only a poll read after the end counts.
  makeMonitor(socket);
  size_t nobodyAfterTheEnd = 0;
  monitor->onUpdate = [&](const std::optional<ServiceStatus>& status) {
    updates.push_back(status);
    if (!status && !monitor->feedHeld()) ++nobodyAfterTheEnd;
  };
  monitor->start();
  while (!monitor->feedHeld()) ASSERT_TRUE(loop.awaitPost());
  service.closeStdin();
  service.signal(SIGTERM);
  service.wait();
  while (nobodyAfterTheEnd == 0) ASSERT_TRUE(loop.awaitPost());
  EXPECT_FALSE(monitor->feedHeld());
}

}  // namespace
}  // namespace kelo
