#include "base/Log.h"
#include "platform/virtual/screen/VirtualPointer.h"
#include "server/video/cursor/DisplayPointerGeometry.h"
#include "server/video/cursor/DisplayPointerTracker.h"
#include "server/video/cursor/SystemCursorShapeIDs.h"
#include "server/video/cursor/SystemPointer.h"

#include <gtest/gtest.h>

#include <png.h>

#include <memory>
#include <string>
#include <vector>

namespace kelo {
namespace {

using platform::PointerLocation;
using platform::Rect;

TEST(DisplayPointerGeometry, Normalize) {
  struct Case {
    PointerLocation point;
    Rect rect;
    DisplayPointerGeometry::Normalized expected;
  };
  const std::vector<Case> cases = {
      {{100, 50}, {0, 0, 200, 100}, {0.5, 0.5, true}},
      {{200, 50}, {0, 0, 200, 100}, {1, 0.5, false}},
      {{-10, 50}, {0, 0, 200, 100}, {0, 0.5, false}},
      {{0, 0}, {0, 0, 200, 100}, {0, 0, true}},
      {{300, 50}, {200, 0, 200, 100}, {0.5, 0.5, true}},
      {{5, 5}, {0, 0, 0, 100}, {0, 0, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DisplayPointerGeometry::normalize(c.point, c.rect), c.expected) << c.point.x << "," << c.point.y;
  }
}

TEST(DisplayPointerGeometry, PositionAfterInput) {
  auto event = [](std::string type, std::optional<double> x, std::optional<double> y, std::optional<double> dx = {},
                  std::optional<double> dy = {}) {
    InputEvent e;
    e.type = std::move(type);
    e.x = x;
    e.y = y;
    e.dx = dx;
    e.dy = dy;
    return e;
  };
  using P = std::optional<std::pair<double, double>>;
  auto position = [](const InputEvent& e) { return DisplayPointerGeometry::position(e); };
  auto drag = position(event("drag", 0.9, 0.5, 0.2, -0.1));
  ASSERT_TRUE(drag);
  EXPECT_DOUBLE_EQ(drag->first, 1);
  EXPECT_DOUBLE_EQ(drag->second, 0.4);
  EXPECT_EQ(position(event("key", 0.5, 0.5)), P());
  EXPECT_EQ(position(event("move", 0.5, std::nullopt)), P());
  EXPECT_EQ(position(event("click", 1.3, -0.2)), P({1, 0}));
  EXPECT_EQ(position(event("drag", 0.5, 0.5)), P());
  EXPECT_EQ(position(event("scroll", 0.25, 0.75)), P({0.25, 0.75}));
  EXPECT_EQ(position(event("move", std::numeric_limits<double>::infinity(), 0.5)), P());
}

TEST(SystemCursorShapeIDs, KnownKeysKeepTheirIdAndNewOnesCountUp) {
  int first = SystemCursorShapeIDs::id(-424242);
  EXPECT_GT(first, 1'000'000);
  EXPECT_EQ(SystemCursorShapeIDs::id(-424242), first);
  int second = SystemCursorShapeIDs::id(-424243);
  EXPECT_EQ(second, first + 1);
  // Past 1,024 keys the map starts again: an old key gets a new id, numbering goes on.
  int last = second;
  for (int i = 0; i < 1100; ++i) last = SystemCursorShapeIDs::id(-500000 - i);
  EXPECT_NE(SystemCursorShapeIDs::id(-424242), first);
  EXPECT_GT(SystemCursorShapeIDs::id(-424242), last);
}

// A premultiplied 2x1 picture: opaque red, half-transparent white.
platform::SystemCursorPicture cursorPicture() {
  platform::SystemCursorPicture picture;
  picture.pixelWidth = 2;
  picture.pixelHeight = 1;
  picture.rgba = std::string("\xFF\x00\x00\xFF\x80\x80\x80\x80", 8);
  picture.hotX = 1;
  picture.hotY = 0.5;
  picture.width = 2;
  picture.height = 1;
  return picture;
}

std::string decodeRGBA(const std::string& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {};
  image.format = PNG_FORMAT_RGBA;
  std::string pixels(PNG_IMAGE_SIZE(image), '\0');
  png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr);
  png_image_free(&image);
  return pixels;
}

TEST(SystemPointer, CursorPngIsUnpremultipliedAndCachedBySerial) {
  platform::VirtualPointer source;
  SystemPointer pointer(&source);
  EXPECT_EQ(pointer.cursorImage(), std::nullopt);

  source.setPicture(cursorPicture());
  auto image = pointer.cursorImage();
  ASSERT_TRUE(image);
  EXPECT_EQ(decodeRGBA(image->png), std::string("\xFF\x00\x00\xFF\xFF\xFF\xFF\x80", 8));
  EXPECT_DOUBLE_EQ(image->hotX, 1);
  EXPECT_DOUBLE_EQ(image->width, 2);

  // The same serial is the same image, whatever the pixels say now.
  auto other = cursorPicture();
  other.rgba[0] = 0;
  source.setPicture(other, true);
  EXPECT_EQ(pointer.cursorImage(), image);
  // A new serial with the old pixels keeps the key; new pixels give a new key.
  source.setPicture(cursorPicture());
  EXPECT_EQ(pointer.cursorImage()->key, image->key);
  source.setPicture(other);
  EXPECT_NE(pointer.cursorImage()->key, image->key);
}

class FixedProbe : public SystemPointerProbe {
 public:
  std::optional<PointerLocation> location() override { return where; }
  std::optional<SystemCursorImage> cursorImage() override { return image; }
  std::optional<PointerLocation> where;
  std::optional<SystemCursorImage> image;
};

class DisplayPointerTrackerTest : public ::testing::Test {
 protected:
  std::shared_ptr<DisplayPointerTracker> make(uint32_t display = 7) {
    auto tracker = std::make_shared<DisplayPointerTracker>(
        display, [this] { return bounds; }, probe, 1.0 / 120, 12, clock, &queue);
    tracker->setOnChange([this] { changes += 1; });
    return tracker;
  }
  SystemCursorImage image(int64_t key) { return SystemCursorImage{key, "png" + std::to_string(key), 2, 4, 20, 40}; }

  ManualClock clock;
  SerialQueue queue{"pointer-test"};
  FixedProbe probe;
  Rect bounds{0, 0, 1000, 500};
  int changes = 0;
};

TEST_F(DisplayPointerTrackerTest, MovesOfLessThanOneAndAHalfPointsWait) {
  auto tracker = make();
  probe.where = PointerLocation{500, 250};
  tracker->sample(false);
  EXPECT_EQ(tracker->currentCursor().first, (ClientCursor{0.5, 0.5, true, 0}));
  EXPECT_EQ(changes, 1);
  probe.where = PointerLocation{501, 250};
  tracker->sample(false);
  EXPECT_EQ(changes, 1);
  EXPECT_DOUBLE_EQ(tracker->currentCursor().first.x, 0.5);
  probe.where = PointerLocation{501.6, 250};
  tracker->sample(false);
  EXPECT_EQ(changes, 2);
  EXPECT_DOUBLE_EQ(tracker->currentCursor().first.x, 0.5016);
  // Leaving the display hides the cursor at the clamped position at once.
  probe.where = PointerLocation{1200, 250};
  tracker->sample(false);
  EXPECT_EQ(tracker->currentCursor().first, (ClientCursor{1, 0.5, false, 0}));
  // No location changes nothing.
  probe.where.reset();
  tracker->sample(false);
  EXPECT_EQ(changes, 3);
}

TEST_F(DisplayPointerTrackerTest, ShapesAreSampledEveryTwelfthTickAndTheArrowStandsIn) {
  auto tracker = make();
  probe.where = PointerLocation{10, 10};
  tracker->start();
  auto [cursor, shape] = tracker->currentCursor();
  EXPECT_EQ(cursor.shapeId, 0);
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->id, 0);  // the built-in arrow

  probe.image = image(-777001);
  clock.advance(11.0 / 120);
  EXPECT_EQ(tracker->currentCursor().first.shapeId, 0);
  clock.advance(1.0 / 120 + 1e-6);
  auto [later, laterShape] = tracker->currentCursor();
  EXPECT_EQ(later.shapeId, SystemCursorShapeIDs::id(-777001));
  ASSERT_TRUE(laterShape);
  EXPECT_DOUBLE_EQ(laterShape->hotX, 2.0 / 1000);
  EXPECT_DOUBLE_EQ(laterShape->height, 40.0 / 500);
  EXPECT_EQ(tracker->systemShapeCount(), 1u);
  tracker->stop();
  EXPECT_FALSE(DisplayPointerTracker::anyRunning());
}

TEST_F(DisplayPointerTrackerTest, ThirtyThreeShapesKeepOnlyTheCurrentOneBeforeTheNew) {
  auto tracker = make();
  probe.where = PointerLocation{10, 10};
  for (int i = 0; i < 32; ++i) {
    probe.image = image(-880000 - i);
    tracker->sample(true);
  }
  int current = tracker->currentCursor().first.shapeId;
  probe.image = image(-880100);
  tracker->sample(true);
  EXPECT_EQ(tracker->currentCursor().first.shapeId, SystemCursorShapeIDs::id(-880100));
  // The shape before is still stored; one of the first ones is gone.
  probe.image = image(-880031);
  tracker->sample(true);
  EXPECT_EQ(tracker->currentCursor().first.shapeId, current);
  EXPECT_TRUE(tracker->currentCursor().second);
  EXPECT_EQ(tracker->systemShapeCount(), 33u);
}

TEST_F(DisplayPointerTrackerTest, InjectedInputMovesTheCursorOfRunningTrackers) {
  auto tracker = make(7);
  auto elsewhere = make(8);
  probe.where = PointerLocation{500, 250};
  tracker->start();
  elsewhere->start();
  EXPECT_TRUE(DisplayPointerTracker::anyRunning());
  int before = changes;
  InputEvent move;
  move.type = "move";
  move.x = 0.25;
  move.y = 0.75;
  DisplayPointerTracker::noteInput(move, 7);
  EXPECT_EQ(tracker->currentCursor().first, (ClientCursor{0.25, 0.75, true, 0}));
  EXPECT_EQ(elsewhere->currentCursor().first, (ClientCursor{0.5, 0.5, true, 0}));
  EXPECT_EQ(changes, before + 1);
  DisplayPointerTracker::noteInput(move, 7);  // already there: no callback
  EXPECT_EQ(changes, before + 1);
  DisplayPointerTracker::noteInput(move, 9);  // no tracker of that display
  EXPECT_EQ(changes, before + 1);
  tracker->stop();
  DisplayPointerTracker::noteInput(move, 7);
  EXPECT_EQ(changes, before + 1);
  elsewhere.reset();
  EXPECT_FALSE(DisplayPointerTracker::anyRunning());
}

}  // namespace
}  // namespace kelo
