#include "server/host/state/StreamStatusFeed.h"

#include "server/host/http/HTTPError.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelo {
namespace {

TEST(StreamStatusFeed, StatusQueryItem) {
  struct Case {
    std::optional<std::string> value;
    std::optional<bool> expected;  // none: 400
  };
  const std::vector<Case> cases = {
      {std::nullopt, false}, {"", false}, {"0", false}, {"false", false}, {"1", true},
      {"true", true},        {"yes", {}}, {"TRUE", {}}, {"2", {}},
  };
  for (const auto& c : cases) {
    HTTPRequest request;
    if (c.value) request.query["status"] = *c.value;
    SCOPED_TRACE(c.value.value_or("(absent)"));
    if (c.expected) {
      EXPECT_EQ(Router::statusRequested(request), *c.expected);
    } else {
      try {
        Router::statusRequested(request);
        ADD_FAILURE() << "no error";
      } catch (const HTTPError& error) {
        EXPECT_EQ(error.status, 400);
        EXPECT_EQ(error.message, "status must be 1");
      }
    }
  }
}

TEST(StreamStatusFeed, StatusPartBytes) {
  ScreenDisplayState state;
  state.display = 2;
  state.phase = ScreenPhase::unavailable;
  state.reason = ScreenStateReason::noPermission;
  state.since = 1700000000000;
  std::string body = R"({"console":{"locked":true},"display":2,"phase":"unavailable","reason":"no-permission","since":1700000000000})";
  EXPECT_EQ(Router::statusPart(state, ConsoleState{true}, 7, StreamWire{}),
            "--frame\r\nContent-Type: application/vnd.kelo-desk.status+json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nX-Frame-Seq: 7\r\nX-Frame-Kind: status\r\n\r\n" + body + "\r\n");
}

TEST(StreamStatusFeed, ReadyFeedSendsOncePartWithItsOpeningTime) {
  ManualClock clock(10, 1'700'000'123'456);
  auto feed = StreamStatusFeed::ready(1000, clock);
  std::vector<ScreenDisplayState> sent;
  auto send = [&sent](const ScreenDisplayState& state, const std::optional<ConsoleState>& console) {
    EXPECT_FALSE(console);
    sent.push_back(state);
    return true;
  };
  EXPECT_TRUE(feed.pump(send));
  clock.advance(5);
  EXPECT_TRUE(feed.pump(send));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].display, 1000u);
  EXPECT_FALSE(sent[0].main);
  EXPECT_EQ(sent[0].phase, ScreenPhase::ready);
  EXPECT_EQ(sent[0].since, 1'700'000'123'456);
}

TEST(StreamStatusFeed, FollowsTheTrackerAndEndsOnUnavailable) {
  ManualClock clock(10, 1'700'000'000'000);
  auto tracker = std::make_shared<ScreenStateTracker>(clock);
  ScreenStateInputs inputs{true, true, 1, ConsoleState{false}};
  tracker->setInputs([&inputs] { return inputs; });
  tracker->refresh();
  StreamStatusFeed feed(tracker, 2, clock);
  std::vector<ScreenDisplayState> sent;
  auto send = [&sent](const ScreenDisplayState& state, const std::optional<ConsoleState>&) {
    sent.push_back(state);
    return true;
  };
  EXPECT_TRUE(feed.pump(send));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].main);  // a second display shows the main display's phase
  EXPECT_EQ(sent[0].phase, ScreenPhase::ready);
  tracker->post("{\"type\":\"clipboard\"}\n");  // moves the version, not the state
  EXPECT_TRUE(feed.pump(send));
  EXPECT_EQ(sent.size(), 1u);
  inputs.screenRecording = false;
  tracker->refresh();
  EXPECT_FALSE(feed.pump(send));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].reason, ScreenStateReason::noPermission);
  // A failed send ends the stream too.
  StreamStatusFeed failing(tracker, 1, clock);
  EXPECT_FALSE(failing.pump([](const ScreenDisplayState&, const std::optional<ConsoleState>&) { return false; }));
}

}  // namespace
}  // namespace kelo
