#include "server/host/state/ScreenHost.h"
#include "server/host/state/SessionInfo.h"

#include "../DesktopFixture.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

TEST(ScreenHost, AppNameIsKeloDeskOutsideABundleUntilStartUpSetsOne) {
  EXPECT_FALSE(ScreenHost::bundleName());
  EXPECT_EQ(ScreenHost::appName(), "Kelo Desk");
  ScreenHost::setAppName("Desk Test");
  EXPECT_EQ(ScreenHost::appName(), "Desk Test");
  ScreenHost::setAppName("Kelo Desk");
}

TEST(ScreenHost, LogLinesGoThroughTheSinkAndHooksKeepWhatWasSet) {
  std::vector<std::string> lines;
  ScreenHost::setLogSink([&](std::string_view line) { lines.emplace_back(line); });
  log("console: hello");
  ScreenHost::setLogSink(nullptr);
  EXPECT_EQ(lines, std::vector<std::string>{"console: hello"});
  EXPECT_EQ(ScreenHost::logName(), "kelo-desk");

  EXPECT_FALSE(ScreenHost::onAudioDeaf());
  int calls = 0;
  ScreenHost::setOnAudioDeaf([&] { ++calls; });
  ScreenHost::onAudioDeaf()();
  ScreenHost::setOnAudioDeaf(nullptr);
  EXPECT_EQ(calls, 1);
}

TEST(SessionInfo, OnlyAMissingSessionOrAnUnfinishedLoginIsLoggedOut) {
  using platform::SessionRecord;
  struct Case {
    std::optional<SessionRecord> record;
    bool loggedIn;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {SessionRecord{std::nullopt}, true},
      {SessionRecord{true}, true},
      {SessionRecord{false}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(SessionInfo::from(c.record).loggedIn, c.loggedIn);
}

class SessionInfoTest : public DesktopTest {};

TEST_F(SessionInfoTest, CurrentAsksThePlatformEachTime) {
  EXPECT_TRUE(SessionInfo::current().loggedIn);
  desktop->virtualSession().setLoggedIn(false);
  EXPECT_FALSE(SessionInfo::current().loggedIn);
}

}  // namespace
}  // namespace kelo
