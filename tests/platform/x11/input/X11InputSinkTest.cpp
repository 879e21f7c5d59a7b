#include "platform/x11/input/X11InputSink.h"

#include "../XvfbFixture.h"

namespace kelo::platform {
namespace {

using test::XvfbTest;

TEST_F(XvfbTest, MovesThePointer) {
  X11InputSink sink(name_);
  sink.postMouse({MouseKind::moved, {640, 400}}, InputTap::hid);
  Window root, child;
  int rx = 0, ry = 0, wx, wy;
  unsigned mask;
  XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rx, &ry, &wx, &wy, &mask);
  EXPECT_EQ(rx, 640);
  EXPECT_EQ(ry, 400);
}

TEST_F(XvfbTest, TypesUnicodeTextAndKeys) {
  X11InputSink sink(name_);
  sink.postKey({0, true, 0, u"h\u00e9llo \u20ac"}, InputTap::hid);
  sink.postKey({0, false, 0, u"h\u00e9llo \u20ac"}, InputTap::hid);
  sink.postKey({36, true, 0, {}}, InputTap::hid);
  sink.postKey({36, false, 0, {}}, InputTap::hid);
  collect(8);
  EXPECT_EQ(keys, (std::vector<KeySym>{XK_h, XK_eacute, XK_l, XK_l, XK_o, XK_space,
                                       0x010020ac, XK_Return}));
}

TEST_F(XvfbTest, ScrollsInWheelClicksCarryingFractions) {
  X11InputSink sink(name_);
  sink.postMouse({MouseKind::moved, {100, 100}}, InputTap::hid);
  sink.postScroll({-90, 0, {}, 0, ScrollPhase::changed, MomentumPhase::none}, InputTap::hid);
  sink.postScroll({20, 0, {}, 0, ScrollPhase::changed, MomentumPhase::none}, InputTap::hid);
  sink.postScroll({20, 0, {}, 0, ScrollPhase::changed, MomentumPhase::none}, InputTap::hid);
  sink.postScroll({0, -30, {}, 0, ScrollPhase::changed, MomentumPhase::none}, InputTap::hid);
  collect(5);
  EXPECT_EQ(buttons, (std::vector<unsigned>{5, 5, 5, 4, 7}));
}

TEST(X11InputSinkKeysTest, EveryKeyOfTheTableHasAKeysym) {
  for (uint16_t code : {0, 11, 29, 42, 50, 36, 76, 51, 117, 116, 121, 122, 111}) {
    EXPECT_NE(X11InputSink::keysymFor(code), 0u) << code;
  }
  EXPECT_EQ(X11InputSink::keysymFor(10), 0u);
  EXPECT_EQ(X11InputSink::keysymForCodePoint('a'), static_cast<unsigned long>('a'));
  EXPECT_EQ(X11InputSink::keysymForCodePoint(0xE9), 0xE9u);
  EXPECT_EQ(X11InputSink::keysymForCodePoint(0x1F600), 0x0101F600u);
}

}  // namespace
}  // namespace kelo::platform
