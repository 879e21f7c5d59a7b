#include "server/input/PointerHolds.h"
#include "InputFixture.h"

#include <gtest/gtest.h>

namespace kelo {

using platform::GlobalPoint;
using platform::InputTap;
namespace ModifierFlag = platform::ModifierFlag;
using platform::MouseEvent;
using platform::MouseKind;

namespace {

using test::InputRig;
using test::LogCapture;

class PointerHoldsTest : public ::testing::Test {
 protected:
  PointerHolds::Release recorder(uint32_t display) {
    return [this, display](double x, double y) { released.push_back({display, x, y}); };
  }
  struct Released {
    uint32_t display;
    double x, y;
    bool operator==(const Released&) const = default;
  };

  LogCapture logs;
  ManualClock clock{500.0};
  PointerHolds holds{clock};
  std::vector<Released> released;
};

TEST_F(PointerHoldsTest, AnIdleHoldIsReleasedAfterTenSecondsWithItsLogLine) {
  holds.pressed(3, "cg", 0.25, 0.5, recorder(3));
  EXPECT_TRUE(holds.timerRunning());
  clock.advance(9.9);
  EXPECT_TRUE(released.empty());
  clock.advance(0.6);  // the half-second check after the 10 s mark
  EXPECT_EQ(released, (std::vector<Released>{{3, 0.25, 0.5}}));
  EXPECT_EQ(holds.count(), 0u);
  EXPECT_FALSE(holds.timerRunning());
  EXPECT_EQ(clock.pending(), 0u);
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{"input: left button held on display 3 for 10 s without a "
                                      "move or up; releasing it (cg)"}));
}

TEST_F(PointerHoldsTest, MovesKeepAHoldAliveAndUpdateItsPosition) {
  holds.pressed(1, "cg", 0.1, 0.1, recorder(1));
  for (int i = 0; i < 10; ++i) {
    clock.advance(4);
    holds.moved(1, 0.1 + i * 0.05, 0.2);
  }
  EXPECT_TRUE(released.empty());
  holds.moved(2, 0.9, 0.9);  // no hold there: nothing happens
  clock.advance(10.5);
  EXPECT_EQ(released, (std::vector<Released>{{1, 0.1 + 9 * 0.05, 0.2}}));
}

TEST_F(PointerHoldsTest, LiftingDropsWithoutReleasingAndStopsTheTimer) {
  holds.pressed(1, "cg", 0.5, 0.5, recorder(1));
  holds.lifted(1);
  EXPECT_FALSE(holds.timerRunning());
  clock.advance(20);
  EXPECT_TRUE(released.empty());
  holds.pressed(1, "cg", 0.5, 0.5, recorder(1));  // the next press starts a new timer
  EXPECT_TRUE(holds.timerRunning());
}

TEST_F(PointerHoldsTest, ANewPressReplacesTheDisplaysHoldWithoutARelease) {
  holds.pressed(1, "cg", 0.1, 0.1, recorder(1));
  holds.pressed(1, "cg", 0.7, 0.7, recorder(1));
  EXPECT_TRUE(released.empty());
  EXPECT_EQ(holds.count(), 1u);
  EXPECT_EQ(holds.releaseAll("test"), (std::vector<uint32_t>{1}));
  EXPECT_EQ(released, (std::vector<Released>{{1, 0.7, 0.7}}));
}

TEST_F(PointerHoldsTest, ReleaseAllGoesInAscendingDisplayOrder) {
  holds.pressed(9, "cg", 0.9, 0.9, recorder(9));
  holds.pressed(2, "cg", 0.2, 0.2, recorder(2));
  EXPECT_EQ(holds.releaseAll("control taken by Pixel"), (std::vector<uint32_t>{2, 9}));
  EXPECT_EQ(released, (std::vector<Released>{{2, 0.2, 0.2}, {9, 0.9, 0.9}}));
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{
                "input: control taken by Pixel with the left button held on display 2; "
                "releasing it (cg)",
                "input: control taken by Pixel with the left button held on display 9; "
                "releasing it (cg)"}));
  EXPECT_FALSE(holds.timerRunning());
}

TEST_F(PointerHoldsTest, OnlyTheLastStreamClosingReleases) {
  holds.pressed(1, "cg", 0.5, 0.5, recorder(1));
  holds.streamOpened();
  holds.streamOpened();
  holds.streamClosed();
  EXPECT_TRUE(released.empty());
  EXPECT_EQ(holds.openStreams(), 1);
  holds.streamClosed();
  EXPECT_EQ(released.size(), 1u);
  EXPECT_EQ(logs.lines().back(),
            "input: the last stream closed with the left button held on display 1; releasing "
            "it (cg)");
  // With no stream counted the count stays at 0 and held buttons are still released.
  holds.pressed(1, "cg", 0.5, 0.5, recorder(1));
  holds.streamClosed();
  EXPECT_EQ(holds.openStreams(), 0);
  EXPECT_EQ(released.size(), 2u);
}

TEST(PointerHoldsReleaseTest, TheCgReleasePostsAnUpAtTheHoldPosition) {
  LogCapture logs;
  InputRig rig;
  PointerHolds holds{rig.clock};
  auto context = rig.context();
  Input::press(Input::globalPoint(InputRig::sideDisplay(), 0.5, 0.5), ModifierFlag::shift,
               InputTap::hid, context);
  holds.pressed(2, "cg", 0.5, 0.5,
                Input::holdRelease(InputRig::sideDisplay(), InputTap::hid, context));
  holds.moved(2, 0.75, 0.25);
  rig.clock.advance(10.5);
  auto records = rig.sink.records();
  ASSERT_EQ(records.size(), 3u);
  auto up = std::get<MouseEvent>(records[2].event);
  EXPECT_EQ(up.kind, MouseKind::leftUp);
  EXPECT_EQ(up.point, (GlobalPoint{1920 + 960, 200}));
  EXPECT_EQ(up.flags, ModifierFlag::shift);
  EXPECT_FALSE(rig.buttons.pressedAt());
  EXPECT_FALSE(rig.sink.leftButtonDown());
}

}  // namespace
}  // namespace kelo
