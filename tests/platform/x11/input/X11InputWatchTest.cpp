#include "platform/x11/input/X11InputClassifier.h"
#include "platform/x11/input/X11InputSink.h"
#include "platform/x11/input/X11InputWatch.h"

#include "../XvfbFixture.h"

#include <X11/extensions/XI2.h>

#include <atomic>
#include <thread>

namespace kelo::platform {
namespace {

using test::XvfbTest;

TEST(X11InputClassifierTest, XTestDevicesAreNotAPerson) {
  struct Case {
    const char* device;
    bool person;
  } cases[] = {
      {"Virtual core XTEST pointer", false},
      {"Virtual core XTEST keyboard", false},
      {"AT Translated Set 2 keyboard", true},
      {"Logitech USB Optical Mouse", true},
      {"SynPS/2 Synaptics TouchPad", true},
  };
  for (const Case& c : cases) EXPECT_EQ(X11InputClassifier::isPerson(c.device), c.person) << c.device;
}

TEST(X11InputClassifierTest, RawEventTypes) {
  struct Case {
    int raw, detail;
    std::optional<int> type;
  } cases[] = {
      {XI_RawKeyPress, 38, 10},       {XI_RawKeyRelease, 38, std::nullopt},
      {XI_RawButtonPress, 1, 1},      {XI_RawButtonRelease, 1, 2},
      {XI_RawButtonPress, 3, 3},      {XI_RawButtonRelease, 3, 4},
      {XI_RawButtonPress, 2, 25},     {XI_RawButtonRelease, 2, 26},
      {XI_RawButtonPress, 5, 22},     {XI_RawButtonRelease, 5, std::nullopt},
      {XI_RawMotion, 0, 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(X11InputClassifier::eventType(c.raw, c.detail), c.type) << c.raw << "/" << c.detail;
  }
}

TEST_F(XvfbTest, SynthesizedInputIsSeenButNotDelivered) {
  X11InputWatch watch(name_);
  std::atomic<int> delivered{0};
  ASSERT_TRUE(watch.install([&](const LocalInputEvent&) { ++delivered; }));
  EXPECT_TRUE(watch.installed());
  X11InputSink sink(name_);
  sink.postMouse({MouseKind::moved, {300, 200}}, InputTap::hid);
  sink.postKey({0, true, 0, {}}, InputTap::hid);
  sink.postKey({0, false, 0, {}}, InputTap::hid);
  // Wait for the watch thread to see the XTest events (Xvfb has no other device).
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (watch.synthesizedSeen() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_GE(watch.synthesizedSeen(), 2u);
  EXPECT_EQ(delivered.load(), 0);
  watch.remove();
  EXPECT_FALSE(watch.installed());
  EXPECT_FALSE(watch.application(1234));
}

}  // namespace
}  // namespace kelo::platform
