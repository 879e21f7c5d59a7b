#include "server/input/Input.h"
#include "server/input/Keys.h"

#include "InputFixture.h"

#include <gtest/gtest.h>

namespace kelo {

using platform::GlobalPoint;
using platform::InputTap;
using platform::KeyEvent;
namespace ModifierFlag = platform::ModifierFlag;
using platform::MouseButton;
using platform::MouseEvent;
using platform::MouseKind;
using platform::ScrollEvent;
using platform::ScrollPhase;
using platform::VirtualInputSink;

namespace {

using test::InputRig;

InputEvent event(const std::string& json) { return InputEvent::decode(json); }

MouseEvent mouseAt(const VirtualInputSink::Record& record) {
  return std::get<MouseEvent>(record.event);
}

class InputPlanTest : public ::testing::Test {
 protected:
  void run(const std::string& json) {
    start = rig.clock.now();
    Input::plan(event(json), InputTap::hid, rig.context())();
  }
  std::vector<MouseKind> mouseKinds() const {
    std::vector<MouseKind> out;
    for (const auto& r : rig.sink.records()) out.push_back(mouseAt(r).kind);
    return out;
  }

  InputRig rig;
  double start = 0;
};

TEST_F(InputPlanTest, ValidationMessages) {
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {R"({"type":"tap","modifiers":["fn"]})", "unknown modifier fn"},
      {R"({"type":"Click"})", "unknown input type Click"},
      {R"({"type":"click","x":0.5})", "click needs x and y (0\u20261)"},
      {R"({"type":"down","y":0.5})", "down needs x and y (0\u20261)"},
      {R"({"type":"move","x":0.5,"y":0.5,"button":"Left"})", "button must be \"left\""},
      {R"({"type":"drag","x":0.5,"y":0.5,"dx":0.1})", "drag needs dx and dy"},
      {R"({"type":"scroll","x":0.5,"dy":3})", "scroll needs x and y (0\u20261)"},
      {R"({"type":"scroll"})", "scroll needs dx and/or dy"},
      {R"({"type":"scroll","dy":1,"phase":"Began"})", "phase must be began, changed or ended"},
      {R"({"type":"type","text":""})", "type needs text"},
      {R"({"type":"type"})", "type needs text"},
      {R"({"type":"key"})", "key needs key"},
      {R"({"type":"key","key":"F13"})", "unknown key F13"},
      {R"({"type":"key","key":"a","modifiers":["shift","Hyper"]})", "unknown modifier Hyper"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    try {
      Input::plan(event(c.body), InputTap::hid, rig.context());
      ADD_FAILURE() << "planned";
    } catch (const HTTPError& error) {
      EXPECT_EQ(error.status, 400);
      EXPECT_EQ(error.message, c.message);
      EXPECT_TRUE(error.extra.empty());
    }
  }
  EXPECT_TRUE(rig.sink.records().empty());
}

TEST_F(InputPlanTest, DisplayErrorsPassThrough) {
  try {
    Input::plan(event(R"({"type":"click","x":0.5,"y":0.5,"display":7})"), InputTap::hid,
                rig.context());
    ADD_FAILURE();
  } catch (const HTTPError& error) {
    EXPECT_EQ(error.status, 404);
    EXPECT_EQ(error.message, "no such display 7");
  }
}

TEST_F(InputPlanTest, ModifierNamesAreCaseInsensitiveAndUnited) {
  EXPECT_EQ(Input::modifierFlags({"Shift", "CMD"}), ModifierFlag::shift | ModifierFlag::command);
  EXPECT_EQ(Input::modifierFlags({"option", "alt", "control", "ctrl", "command"}),
            ModifierFlag::alternate | ModifierFlag::control | ModifierFlag::command);
  EXPECT_EQ(Input::modifierFlags({}), 0u);
}

TEST_F(InputPlanTest, GlobalPointClampsToTheLastColumnAndRow) {
  struct Case {
    double x, y, px, py;
  } cases[] = {
      {1, 1, 1919, 1079}, {0, 0, 0, 0}, {-0.5, 0.5, 0, 540}, {1.5, 0.25, 1919, 270},
      {0.5, 0.5, 960, 540},
  };
  for (const Case& c : cases) {
    GlobalPoint p = Input::globalPoint(InputRig::mainDisplay(), c.x, c.y);
    EXPECT_EQ(p, (GlobalPoint{c.px, c.py})) << c.x << "," << c.y;
  }
  EXPECT_EQ(Input::globalPoint(InputRig::sideDisplay(), 1, 0), (GlobalPoint{3199, 0}));
}

TEST_F(InputPlanTest, KeyTableHas76EntriesAndFindsNamesWithoutUnderscores) {
  EXPECT_EQ(Keys::table().size(), 76u);
  EXPECT_EQ(Keys::lookup("Page_Up"), 116);
  EXPECT_EQ(Keys::lookup("RETURN"), 36);
  EXPECT_EQ(Keys::lookup("\\"), 42);
  EXPECT_EQ(Keys::lookup("`"), 50);
  EXPECT_FALSE(Keys::lookup("F13"));
}

TEST_F(InputPlanTest, BuildingPostsNothing) {
  auto action = Input::plan(event(R"({"type":"click","x":0.5,"y":0.5})"), InputTap::hid,
                            rig.context());
  EXPECT_TRUE(rig.sink.records().empty());
  action();
  EXPECT_EQ(rig.sink.records().size(), 3u);
}

TEST_F(InputPlanTest, ClickIsMoveDownUpWithItsPauses) {
  run(R"({"type":"click","x":0.5,"y":0.5,"modifiers":["cmd"]})");
  auto records = rig.sink.records();
  EXPECT_EQ(mouseKinds(), (std::vector{MouseKind::moved, MouseKind::leftDown, MouseKind::leftUp}));
  EXPECT_EQ(rig.millisSince(start), (std::vector<long>{0, 10, 25}));
  for (const auto& r : records) {
    EXPECT_EQ(mouseAt(r).point, (GlobalPoint{960, 540}));
    EXPECT_EQ(mouseAt(r).flags, ModifierFlag::command);
    EXPECT_EQ(mouseAt(r).clickState, 1);
    EXPECT_EQ(r.tap, InputTap::hid);
  }
  EXPECT_FALSE(rig.buttons.pressedAt());  // a click leaves the held-button record alone
}

TEST_F(InputPlanTest, RightClickUsesTheRightButton) {
  run(R"({"type":"rightClick","x":0,"y":0})");
  EXPECT_EQ(mouseKinds(),
            (std::vector{MouseKind::moved, MouseKind::rightDown, MouseKind::rightUp}));
  EXPECT_EQ(rig.millisSince(start), (std::vector<long>{0, 10, 25}));
  for (const auto& r : rig.sink.records()) EXPECT_EQ(mouseAt(r).button, MouseButton::right);
}

TEST_F(InputPlanTest, DoubleClickSecondPairHasClickStateTwo) {
  run(R"({"type":"doubleClick","x":0.5,"y":0.5})");
  auto records = rig.sink.records();
  EXPECT_EQ(mouseKinds(), (std::vector{MouseKind::moved, MouseKind::leftDown, MouseKind::leftUp,
                                       MouseKind::leftDown, MouseKind::leftUp}));
  EXPECT_EQ(rig.millisSince(start), (std::vector<long>{0, 10, 25, 85, 100}));
  std::vector<int64_t> states;
  for (const auto& r : records) states.push_back(mouseAt(r).clickState);
  EXPECT_EQ(states, (std::vector<int64_t>{1, 1, 1, 2, 2}));
}

TEST_F(InputPlanTest, DragStepsTenTimesToTheClampedEnd) {
  run(R"({"type":"drag","x":0.1,"y":0.1,"dx":2,"dy":0.5})");
  auto records = rig.sink.records();
  ASSERT_EQ(records.size(), 13u);
  EXPECT_EQ(mouseAt(records[0]).kind, MouseKind::moved);
  EXPECT_EQ(mouseAt(records[1]).kind, MouseKind::leftDown);
  GlobalPoint start{192, 108}, end{1919, 648};
  EXPECT_EQ(mouseAt(records[0]).point, start);
  for (int i = 1; i <= 10; ++i) {
    MouseEvent step = mouseAt(records[1 + i]);
    EXPECT_EQ(step.kind, MouseKind::leftDragged);
    EXPECT_NEAR(step.point.x, start.x + (end.x - start.x) * i / 10, 1e-9);
    EXPECT_NEAR(step.point.y, start.y + (end.y - start.y) * i / 10, 1e-9);
  }
  EXPECT_EQ(mouseAt(records[11]).point, end);
  EXPECT_EQ(mouseAt(records[12]).kind, MouseKind::leftUp);
  EXPECT_EQ(mouseAt(records[12]).point, end);
  EXPECT_EQ(rig.millisSince(this->start),
            (std::vector<long>{0, 10, 40, 55, 70, 85, 100, 115, 130, 145, 160, 175, 190}));
}

TEST_F(InputPlanTest, DownRecordsThePressAndUpWaitsOutFifteenMilliseconds) {
  run(R"({"type":"down","x":0.5,"y":0.5,"modifiers":["shift"]})");
  EXPECT_EQ(rig.millisSince(start), (std::vector<long>{0, 10}));
  ASSERT_TRUE(rig.buttons.pressedAt());
  EXPECT_DOUBLE_EQ(*rig.buttons.pressedAt(), start + 0.010);
  EXPECT_EQ(rig.buttons.flags(), ModifierFlag::shift);
  EXPECT_TRUE(rig.sink.leftButtonDown());

  rig.clock.advance(0.005);
  Input::plan(event(R"({"type":"up","x":0.5,"y":0.5})"), InputTap::hid, rig.context())();
  auto records = rig.sink.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(mouseAt(records[2]).kind, MouseKind::leftUp);
  EXPECT_EQ(mouseAt(records[2]).flags, ModifierFlag::shift);  // the press's flags
  EXPECT_EQ(rig.millisSince(start)[2], 25);                     // 15 ms after the press
  EXPECT_FALSE(rig.buttons.pressedAt());
  EXPECT_EQ(rig.buttons.flags(), 0u);
}

TEST_F(InputPlanTest, MoveWithTheButtonDragsWithThePressFlags) {
  run(R"({"type":"down","x":0.5,"y":0.5,"modifiers":["alt"]})");
  rig.clock.advance(1);
  Input::plan(event(R"({"type":"move","x":0.6,"y":0.5,"button":"left","modifiers":["cmd"]})"),
              InputTap::hid, rig.context())();
  MouseEvent drag = mouseAt(rig.sink.records().back());
  EXPECT_EQ(drag.kind, MouseKind::leftDragged);
  EXPECT_EQ(drag.flags, ModifierFlag::alternate);
  EXPECT_EQ(drag.point, (GlobalPoint{1152, 540}));
}

TEST_F(InputPlanTest, KeyPressesAndReleasesWithPauses) {
  run(R"({"type":"key","key":"Page_Up","modifiers":["ctrl"]})");
  auto records = rig.sink.records();
  ASSERT_EQ(records.size(), 2u);
  auto down = std::get<KeyEvent>(records[0].event), up = std::get<KeyEvent>(records[1].event);
  EXPECT_EQ(down, (KeyEvent{116, true, ModifierFlag::control, {}}));
  EXPECT_EQ(up, (KeyEvent{116, false, ModifierFlag::control, {}}));
  EXPECT_EQ(rig.millisSince(start), (std::vector<long>{0, 5}));
  EXPECT_DOUBLE_EQ(rig.clock.now(), start + 0.010);
}

// The typed text as (text chunk or "⏎") per key-down, in order.
std::vector<std::u16string> typedChunks(const VirtualInputSink& sink) {
  std::vector<std::u16string> out;
  for (const auto& r : sink.records()) {
    const auto& key = std::get<KeyEvent>(r.event);
    if (!key.down) continue;
    out.push_back(key.text.empty() ? (key.keyCode == Keys::returnKey ? u"⏎" : u"?") : key.text);
  }
  return out;
}

TEST_F(InputPlanTest, TypeChunksByGraphemesAndPressesReturnForLineBreaks) {
  run(R"({"type":"type","text":"ab\r\ncd"})");
  EXPECT_EQ(typedChunks(rig.sink), (std::vector<std::u16string>{u"ab", u"⏎", u"cd"}));
  // chunk down+up, 10 ms; Return down, 5 ms, up, 5 ms; chunk down+up, 10 ms.
  EXPECT_EQ(rig.millisSince(start), (std::vector<long>{0, 0, 10, 15, 20, 20}));
  EXPECT_EQ(rig.sink.fieldText(), u"ab\ncd");
  for (const auto& r : rig.sink.records()) EXPECT_EQ(std::get<KeyEvent>(r.event).flags, 0u);
}

TEST_F(InputPlanTest, TypeCutsLongTextAtTwentyUnitsWithoutSplittingCharacters) {
  run(R"({"type":"type","text":"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrs","modifiers":["cmd"]})");
  auto chunks = typedChunks(rig.sink);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].size(), 20u);
  EXPECT_EQ(chunks[1].size(), 20u);
  EXPECT_EQ(chunks[2].size(), 5u);

  rig.sink.clear();
  // 19 letters, then a family emoji of 11 UTF-16 units: it moves whole to the next chunk.
  run("{\"type\":\"type\",\"text\":\"abcdefghijklmnopqrs\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91"
      "\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0\x9F\x91\xA6\"}");
  chunks = typedChunks(rig.sink);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], u"abcdefghijklmnopqrs");
  EXPECT_EQ(chunks[1].size(), 11u);
}

TEST_F(InputPlanTest, TypeKeepsCombiningMarksWithTheirBase) {
  // "e" + combining acute is one character of two units; "é" precomposed is one unit.
  run("{\"type\":\"type\",\"text\":\"h\\u00e9lle\\u0301o\\n\"}");
  EXPECT_EQ(typedChunks(rig.sink), (std::vector<std::u16string>{u"h\u00e9lle\u0301o", u"⏎"}));
  EXPECT_EQ(rig.sink.fieldText(), u"h\u00e9lle\u0301o\n");
}

TEST_F(InputPlanTest, ScrollWithoutAPointMovesNoPointer) {
  run(R"({"type":"scroll","dy":10})");
  for (const auto& r : rig.sink.records()) {
    ASSERT_TRUE(std::holds_alternative<ScrollEvent>(r.event));
    EXPECT_FALSE(std::get<ScrollEvent>(r.event).point);
  }
}

TEST_F(InputPlanTest, ScrollWithAPointMovesThePointerOnceThenScrolls) {
  run(R"({"type":"scroll","x":0.5,"y":0.5,"dy":10,"phase":"began","modifiers":["shift"]})");
  auto records = rig.sink.records();
  ASSERT_GE(records.size(), 2u);
  MouseEvent moved = mouseAt(records[0]);
  EXPECT_EQ(moved.kind, MouseKind::moved);
  EXPECT_EQ(moved.flags, 0u);
  auto scroll = std::get<ScrollEvent>(records[1].event);
  EXPECT_EQ(scroll.scrollPhase, ScrollPhase::began);
  EXPECT_EQ(scroll.flags, ModifierFlag::shift);
  EXPECT_EQ(scroll.point, (GlobalPoint{960, 540}));
  Input::plan(event(R"({"type":"scroll","x":0.5,"y":0.5,"dy":10,"phase":"changed"})"),
              InputTap::hid, rig.context())();
  size_t moves = 0;
  for (const auto& r : rig.sink.records()) moves += std::holds_alternative<MouseEvent>(r.event);
  EXPECT_EQ(moves, 1u);
}

}  // namespace
}  // namespace kelo

#include "server/input/PointerMoveGate.h"

namespace kelo {
namespace {

TEST(PointerMoveGateTest, StaleMovesWithinARunAreDropped) {
  struct Step {
    int64_t seq;
    double at;
    bool accepted;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"fall back within a run", {{10, 0, true}, {9, 0.1, false}, {8, 0.2, false}, {11, 0.3, true}}},
      {"restarted client", {{5000, 0, true}, {10, 0.1, true}, {9, 0.2, false}}},
      {"fall back of exactly 999", {{1000, 0, true}, {1, 0.1, false}}},
      {"a pause of 2 s starts a new run", {{10, 0, true}, {9, 2.5, true}, {9, 3.0, true}}},
      {"equal numbers pass", {{10, 0, true}, {10, 0.1, true}}},
  };
  for (const Case& c : cases) {
    PointerMoveGate gate;
    for (const Step& step : c.steps) {
      EXPECT_EQ(gate.accept(step.seq, 100 + step.at), step.accepted)
          << c.name << ": seq " << step.seq;
    }
  }
}

}  // namespace
}  // namespace kelo
