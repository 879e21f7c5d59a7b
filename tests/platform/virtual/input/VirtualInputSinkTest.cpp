#include "platform/virtual/input/VirtualInputSink.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace kelo {

using platform::GlobalPoint;
using platform::InputTap;
namespace ModifierFlag = platform::ModifierFlag;
using platform::MomentumPhase;
using platform::MouseButton;
using platform::MouseKind;
using platform::ScrollPhase;
using platform::VirtualInputSink;

namespace {

TEST(VirtualInputSinkTest, AppendsEachEventAsAJsonLineToTheRecording) {
  char folder[] = "/tmp/kelo-input-recording-XXXXXX";
  ASSERT_TRUE(mkdtemp(folder));
  std::string path = std::string(folder) + "/events.ndjson";
  ManualClock clock{2.5};
  VirtualInputSink sink(clock, path);
  sink.postMouse({MouseKind::leftDown, {10, 20}, MouseButton::left, ModifierFlag::shift, 1},
                 InputTap::hid);
  clock.advance(0.25);
  sink.postKey({0, true, 0, u"h\u00e9"}, InputTap::session);
  sink.postScroll({-3, 0, GlobalPoint{1, 2}, 0, ScrollPhase::began, MomentumPhase::none},
                  InputTap::hid);

  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"at":2.5,"button":0,"clickState":1,"flags":131072,"kind":"mouse","point":{"x":10.0,"y":20.0},"tap":"hid","type":1})",
                       R"({"at":2.75,"down":true,"flags":0,"keyCode":0,"kind":"key","tap":"session","text":"hé"})",
                       R"({"at":2.75,"flags":0,"kind":"scroll","momentumPhase":0,"point":{"x":1.0,"y":2.0},"scrollPhase":1,"tap":"hid","wheel1":-3,"wheel2":0})",
                   }));
  EXPECT_EQ(sink.records().size(), 3u);
  EXPECT_EQ(sink.pointer(), (GlobalPoint{1, 2}));
  EXPECT_TRUE(sink.leftButtonDown());
  EXPECT_EQ(sink.fieldText(), u"h\u00e9");
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kelo
