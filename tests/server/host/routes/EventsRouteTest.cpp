#include "server/host/routes/Router.h"
#include "server/host/state/ScreenStateTracker.h"

#include "support/CapturingTransport.h"

#include <gtest/gtest.h>

#include <thread>

namespace kelo {
namespace {

// GET /events served on its own thread, as a connection thread serves it, on a tracker that
// runs on the manual clock.
class EventsRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tracker->setInputs([] { return ScreenStateInputs{true, true, 1, ConsoleState{false}}; });
    tracker->start();
    clock.advance(0);
  }
  void TearDown() override {
    tracker->stop();
    if (feed.joinable()) feed.join();
  }
  void open() {
    feed = std::thread([this] {
      HTTPRequest request;
      request.method = "GET";
      request.path = "/events";
      Connection connection(transport);
      Router::handle(request, connection);
      finished = true;
    });
  }
  size_t count(const std::string& text) {
    std::string written = transport->written();
    size_t n = 0;
    for (size_t at = written.find(text); at != std::string::npos; at = written.find(text, at + 1)) ++n;
    return n;
  }

  ManualClock clock{500.0, 1'700'000'000'000};
  std::shared_ptr<ScreenStateTracker> tracker = std::make_shared<ScreenStateTracker>(clock);
  std::shared_ptr<CapturingTransport> transport = std::make_shared<CapturingTransport>();
  std::thread feed;
  std::atomic<bool> finished = false;
  const std::string stateLine =
      R"({"console":{"locked":false},"states":[{"display":1,"main":true,"phase":"ready","since":1700000000000}],"type":"state"})"
      "\n";
};

TEST_F(EventsRouteTest, StreamsNdjsonStartingWithTheStateThenPostedLines) {
  tracker->post("{\"type\":\"before\"}\n");
  open();
  ASSERT_TRUE(transport->waitForWritten(stateLine));
  EXPECT_EQ(transport->status(), 200);
  EXPECT_EQ(transport->header("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(transport->header("Cache-Control"), "no-cache");
  EXPECT_EQ(transport->header("Connection"), "close");
  EXPECT_EQ(transport->body(), stateLine);

  tracker->post("{\"type\":\"control\"}\n");
  ASSERT_TRUE(transport->waitForWritten("{\"type\":\"control\"}\n"));
  EXPECT_EQ(transport->body(), stateLine + "{\"type\":\"control\"}\n");
  tracker->stop();
  feed.join();
  EXPECT_TRUE(finished);
}

TEST_F(EventsRouteTest, PingsAfter15SecondsOfSilence) {
  open();
  ASSERT_TRUE(transport->waitForWritten(stateLine));
  clock.advance(14.9);
  clock.advance(0.1);
  ASSERT_TRUE(transport->waitForWritten("{\"type\":\"ping\"}\n"));
  EXPECT_EQ(count("ping"), 1u);
  clock.advance(15);
  ASSERT_TRUE(transport->waitForWritten("{\"type\":\"ping\"}\n{\"type\":\"ping\"}\n"));
}

TEST_F(EventsRouteTest, EndsWhenThePeerHangsUp) {
  open();
  ASSERT_TRUE(transport->waitForWritten(stateLine));
  transport->hangUp();
  // The feed looks at least once a second; on the manual clock that second must pass.
  while (!finished) clock.advance(1);
  feed.join();
}

TEST(EventsRoute, WithoutATrackerAnswers503BeforeWritingAnything) {
  HTTPRequest request;
  request.method = "GET";
  request.path = "/events";
  auto transport = std::make_shared<CapturingTransport>();
  Connection connection(transport);
  try {
    Router::handle(request, connection);
    FAIL() << "no error";
  } catch (const HTTPError& failure) {
    EXPECT_EQ(failure.status, 503);
    EXPECT_EQ(failure.message, "the screen state is not running");
  }
  EXPECT_EQ(transport->written(), "");
}

}  // namespace
}  // namespace kelo
