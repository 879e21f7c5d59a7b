#include "server/host/state/EventFeed.h"
#include "server/host/state/ScreenStateCore.h"
#include "server/host/state/ScreenStateTracker.h"
#include "server/host/console/ConsoleWatcher.h"

#include "../DesktopFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

namespace kelo {
namespace {

constexpr int64_t wallStart = 1'700'000'000'000;

ScreenStateInputs inputs(bool loggedIn, bool screenRecording, uint32_t mainDisplay = 1,
                         std::optional<ConsoleState> console = ConsoleState{false}) {
  return {loggedIn, screenRecording, mainDisplay, console};
}

TEST(ScreenStateCore, CaptureStateSaysWhyTheScreenCannotBeCaptured) {
  struct Case {
    ScreenStateInputs in;
    ScreenPhase phase;
    std::optional<ScreenStateReason> reason;
    std::optional<std::string> detail;
  };
  const Case cases[] = {
      {inputs(false, true), ScreenPhase::unavailable, ScreenStateReason::noSession,
       "no graphical login session for this user"},
      {inputs(false, false), ScreenPhase::unavailable, ScreenStateReason::noSession,
       "no graphical login session for this user"},
      {inputs(true, true), ScreenPhase::ready, std::nullopt, std::nullopt},
      {inputs(true, false), ScreenPhase::unavailable, ScreenStateReason::noPermission,
       "Screen Recording permission is not granted to Kelo Desk"},
  };
  for (const auto& c : cases) {
    auto capture = ScreenStateCore::captureState(c.in);
    EXPECT_EQ(capture.phase, c.phase);
    EXPECT_EQ(capture.reason, c.reason);
    EXPECT_EQ(capture.detail, c.detail);
  }
}

TEST(ScreenStateCore, SinceMovesOnlyWithThePhaseOrReason) {
  ScreenStateCore core;
  EXPECT_TRUE(core.update(inputs(true, false), 1000));
  EXPECT_EQ(core.states.at(0).since, 1000);
  EXPECT_FALSE(core.update(inputs(true, false), 2000));          // nothing moved
  EXPECT_TRUE(core.update(inputs(true, false, 1, ConsoleState{true}), 3000));  // console only
  EXPECT_EQ(core.states.at(0).since, 1000);
  EXPECT_TRUE(core.update(inputs(true, false, 2, ConsoleState{true}), 4000));  // main display only
  EXPECT_EQ(core.states.at(0).since, 1000);
  EXPECT_EQ(core.states.at(0).display, 2u);
  EXPECT_TRUE(core.update(inputs(true, true, 2, ConsoleState{true}), 5000));   // granted
  EXPECT_EQ(core.states.at(0).since, 5000);
  EXPECT_TRUE(core.update(inputs(true, true, 2, std::nullopt), 6000));         // known to unknown
  EXPECT_EQ(core.capture, core.states.at(0));
  EXPECT_TRUE(core.capture.main);
}

TEST(ScreenDisplayState, JsonLeavesOutWhatIsNotSet) {
  ScreenDisplayState ready{4, false, ScreenPhase::ready, std::nullopt, 1234, std::nullopt};
  EXPECT_EQ(JsonWriter::compact(ready.json()), R"({"display":4,"phase":"ready","since":1234})");
  ScreenDisplayState out{1, true, ScreenPhase::unavailable, ScreenStateReason::noSession, 9,
                         "no graphical login session for this user"};
  EXPECT_EQ(JsonWriter::compact(out.json()),
            R"({"detail":"no graphical login session for this user","display":1,"main":true,)"
            R"("phase":"unavailable","reason":"no-session","since":9})");
}

TEST(ScreenStateTracker, EventLinesAreSortedCompactJsonWithOneLineFeed) {
  ScreenDisplayState state{1, true, ScreenPhase::ready, std::nullopt, 5, std::nullopt};
  EXPECT_EQ(ScreenStateTracker::eventLine({state}, ConsoleState{true}),
            "{\"console\":{\"locked\":true},\"states\":[{\"display\":1,\"main\":true,\"phase\":\"ready\",\"since\":5}],"
            "\"type\":\"state\"}\n");
  EXPECT_EQ(ScreenStateTracker::eventLine({}, std::nullopt), "{\"console\":null,\"states\":[],\"type\":\"state\"}\n");
  state.detail = std::string("\xff");  // cannot be written as JSON
  EXPECT_EQ(ScreenStateTracker::eventLine({state}, std::nullopt), "{\"type\":\"state\"}\n");
  EXPECT_EQ(ScreenStateTracker::pingLine(), "{\"type\":\"ping\"}\n");
}

// A tracker on the manual clock whose inputs the test sets.
class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tracker->setInputs([this] {
      std::lock_guard lock(mutex);
      return current;
    });
  }
  void TearDown() override { tracker->stop(); }
  void set(ScreenStateInputs in) {
    std::lock_guard lock(mutex);
    current = in;
  }

  ManualClock clock{1000.0, wallStart};
  std::shared_ptr<ScreenStateTracker> tracker = std::make_shared<ScreenStateTracker>(clock);
  std::mutex mutex;
  ScreenStateInputs current = inputs(true, false);
};

TEST_F(TrackerTest, StartsRefreshingAtOnceAndEveryHalfSecondAndIsCurrentUntilStopped) {
  EXPECT_EQ(ScreenStateTracker::current(), nullptr);
  tracker->start();
  EXPECT_EQ(ScreenStateTracker::current(), tracker);
  EXPECT_EQ(tracker->snapshot().version, 0u);
  clock.advance(0);
  auto first = tracker->snapshot();
  EXPECT_EQ(first.version, 1u);
  ASSERT_EQ(first.states.size(), 1u);
  EXPECT_EQ(first.states[0].reason, ScreenStateReason::noPermission);
  EXPECT_EQ(first.states[0].since, wallStart);

  clock.advance(1.2);  // two refreshes without a change publish nothing
  EXPECT_EQ(tracker->snapshot().version, 1u);
  set(inputs(true, true));
  clock.advance(0.3);  // the refresh at 1001.5
  auto granted = tracker->snapshot();
  EXPECT_EQ(granted.version, 2u);
  EXPECT_EQ(granted.stateVersion, 2u);
  EXPECT_EQ(granted.states[0].phase, ScreenPhase::ready);
  EXPECT_EQ(granted.states[0].since, wallStart + 1500);

  tracker->stop();
  EXPECT_EQ(ScreenStateTracker::current(), nullptr);
  EXPECT_TRUE(tracker->snapshot().stopped);
  set(inputs(false, true));
  clock.advance(5);
  EXPECT_EQ(tracker->snapshot().version, 2u);
}

TEST_F(TrackerTest, WithoutAnInputsProviderNothingIsPublished) {
  tracker->setInputs(nullptr);
  tracker->start();
  clock.advance(2);
  EXPECT_EQ(tracker->snapshot().version, 0u);
  EXPECT_TRUE(tracker->snapshot().states.empty());
}

TEST_F(TrackerTest, NeedsRefreshRecomputesOnTheTrackersQueue) {
  tracker->refresh();
  set(inputs(false, true));
  tracker->setNeedsRefresh();
  tracker->setNeedsRefresh();
  // The queued refresh raises the version; the wait's deadline is never reached on this clock.
  EXPECT_EQ(tracker->waitForChange(1, clock.now() + 1), ScreenStateTracker::Wake::changed);
  EXPECT_EQ(tracker->snapshot().states.at(0).reason, ScreenStateReason::noSession);
}

TEST_F(TrackerTest, PostedLinesKeepTheLast32WithRisingNumbers) {
  for (int i = 1; i <= 40; ++i) tracker->post("line " + std::to_string(i) + "\n");
  auto all = tracker->posted(0);
  ASSERT_EQ(all.size(), 32u);
  EXPECT_EQ(all.front(), (ScreenStateTracker::PostedLine{9, "line 9\n"}));
  EXPECT_EQ(all.back(), (ScreenStateTracker::PostedLine{40, "line 40\n"}));
  EXPECT_EQ(tracker->posted(38).size(), 2u);
  EXPECT_EQ(tracker->snapshot().version, 40u);
  EXPECT_EQ(tracker->snapshot().stateVersion, 0u);
}

TEST_F(TrackerTest, PublishHookRunsAfterEachPublication) {
  int published = 0;
  tracker->setOnPublish([&] { ++published; });
  tracker->refresh();
  tracker->refresh();
  set(inputs(true, true));
  tracker->refresh();
  EXPECT_EQ(published, 2);
}

// The feed decided from the tracker and the time alone.
class FeedTest : public TrackerTest {
 protected:
  std::string stateLine() {
    auto s = tracker->snapshot();
    return ScreenStateTracker::eventLine(s.states, s.console);
  }
  using Lines = std::vector<std::string>;
  EventFeed feed{*tracker, 15};
};

TEST_F(FeedTest, AFeedOpenedBeforeTheFirstRefreshGetsAnEmptyStateThenTheRealOne) {
  EXPECT_EQ(feed.open(1000), (Lines{"{\"console\":null,\"states\":[],\"type\":\"state\"}\n"}));
  tracker->refresh();
  EXPECT_NE(feed.version(), tracker->snapshot().version);
  EXPECT_EQ(feed.next(true, 1000.1), (Lines{stateLine()}));
}

TEST_F(FeedTest, OpensWithOneStateLineAndNoEarlierPostedLines) {
  tracker->refresh();
  tracker->post("{\"type\":\"old\"}\n");
  EXPECT_EQ(feed.open(1000), (Lines{stateLine()}));
  tracker->post("{\"type\":\"new\"}\n");
  EXPECT_EQ(feed.next(true, 1000.2), (Lines{"{\"type\":\"new\"}\n"}));
}

TEST_F(FeedTest, StateLinesOnlyWhenTheStateMovedAndPostedLinesInOrder) {
  tracker->refresh();
  feed.open(1000);
  tracker->noteChange();  // a clipboard change: nothing to send without a clipboard monitor
  EXPECT_EQ(feed.next(true, 1000.5), Lines{});
  set(inputs(true, true));
  tracker->refresh();
  set(inputs(true, true, 1, ConsoleState{true}));
  tracker->refresh();  // two publications between looks: one line with the newest state
  tracker->post("a\n");
  tracker->post("b\n");
  EXPECT_EQ(feed.next(true, 1001), (Lines{stateLine(), "a\n", "b\n"}));
  EXPECT_NE(stateLine().find("\"console\":{\"locked\":true}"), std::string::npos);
  EXPECT_EQ(feed.next(true, 1001.5), Lines{});
}

TEST_F(FeedTest, ABurstOf40LinesReachesASlowFeedAsItsLast32) {
  tracker->refresh();
  feed.open(1000);
  for (int i = 1; i <= 40; ++i) tracker->post(std::to_string(i) + "\n");
  Lines expected;
  for (int i = 9; i <= 40; ++i) expected.push_back(std::to_string(i) + "\n");
  EXPECT_EQ(feed.next(true, 1003), expected);
}

TEST_F(FeedTest, PingsAfter15SecondsOfSilenceAndAnyWakeUpRestartsTheCount) {
  tracker->refresh();
  feed.open(1000);
  EXPECT_EQ(feed.deadline(1000), 1001);
  EXPECT_EQ(feed.next(false, 1014.9), Lines{});
  EXPECT_EQ(feed.deadline(1014.5), 1015);
  EXPECT_EQ(feed.next(false, 1015), (Lines{ScreenStateTracker::pingLine()}));
  EXPECT_EQ(feed.next(false, 1029), Lines{});
  tracker->noteChange();
  EXPECT_EQ(feed.next(true, 1029), Lines{});  // a wake-up with nothing to send still counts
  EXPECT_EQ(feed.next(false, 1030), Lines{});
  EXPECT_EQ(feed.next(false, 1043.9), Lines{});
  EXPECT_EQ(feed.next(false, 1044), (Lines{ScreenStateTracker::pingLine()}));
}

TEST_F(FeedTest, WaitsEndOnTheDeadlineAChangeOrAStop) {
  using Wake = ScreenStateTracker::Wake;
  tracker->refresh();
  uint64_t version = tracker->snapshot().version;
  EXPECT_EQ(tracker->waitForChange(version, clock.now()), Wake::deadline);

  // A blocked waiter sees the change whether it started waiting before or after it; the
  // manual clock never reaches its deadline.
  std::thread changed([&] { EXPECT_EQ(tracker->waitForChange(version, clock.now() + 1), Wake::changed); });
  tracker->noteChange();
  changed.join();

  version = tracker->snapshot().version;
  std::thread stopped([&] { EXPECT_EQ(tracker->waitForChange(version, clock.now() + 1), Wake::stopped); });
  tracker->stop();
  stopped.join();
  EXPECT_EQ(tracker->waitForChange(version, clock.now() + 1), Wake::stopped);
}

class PlatformInputsTest : public DesktopTest {};

TEST_F(PlatformInputsTest, ReadSessionPermissionMainDisplayAndTheWatchersSettledConsole) {
  platform::VirtualScene scene;
  scene.screenRecording = false;
  scene.displays = {{4, 800, 600, 1, false, false, std::nullopt, platform::DisplayKind::external},
                    {6, 800, 600, 1, true, false, std::nullopt, platform::DisplayKind::external}};
  desktop->apply(scene);
  EXPECT_EQ(platformScreenStateInputs(nullptr), inputs(true, false, 6, std::nullopt));

  ManualClock clock;
  ConsoleWatcher watcher([] { return ConsoleState{true}; }, clock, nullptr);
  EXPECT_EQ(platformScreenStateInputs(&watcher).console, std::nullopt);  // not polled yet
  watcher.poll();
  desktop->virtualSession().setLoggedIn(false);
  EXPECT_EQ(platformScreenStateInputs(&watcher), inputs(false, false, 6, ConsoleState{true}));
}

}  // namespace
}  // namespace kelo
