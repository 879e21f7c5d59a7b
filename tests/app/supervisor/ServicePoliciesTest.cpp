#include "app/Language.h"
#include "app/supervisor/ServicePolicies.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

TEST(RestartPolicy, QuickFailuresDoubleUpToTheCapAndAStableRunResets) {
  RestartPolicy policy;
  for (double expected : {1, 2, 4, 8, 16, 32, 60, 60}) EXPECT_EQ(policy.delay(1, 0.5), expected);
  EXPECT_EQ(policy.failures, 8);
  // A run of 60 s or more before the next crash starts the count again, signalled or not.
  EXPECT_EQ(policy.delay(std::nullopt, 60), 1);
  EXPECT_EQ(policy.delay(std::nullopt, 3), 2);
  EXPECT_EQ(policy.delay(0, 3), 4);
}

TEST(RestartPolicy, RestartStatusAfterARealRunStartsAtOnce) {
  struct Case {
    std::optional<int32_t> exitCode;
    double uptime;
    double delay;
    int failuresAfter;
  };
  const Case cases[] = {
      {75, 1.5, 1, 1},             // too soon: a failure
      {75, 2, 0, 0},               // at the bound: a fresh start
      {75, 3, 0, 0},
      {std::nullopt, 3, 1, 1},     // signal 75 is no restart status
      {0, 3, 1, 1},
  };
  for (const Case& c : cases) {
    RestartPolicy policy;
    EXPECT_EQ(policy.delay(c.exitCode, c.uptime), c.delay) << c.uptime;
    EXPECT_EQ(policy.failures, c.failuresAfter);
  }
  RestartPolicy grown{3};
  EXPECT_EQ(grown.delay(75, 3), 0);
  EXPECT_EQ(grown.failures, 3);
}

TEST(GrantRefresh, RestartsAtGrowingIntervalsWhileNobodyIsBusy) {
  GrantRefresh refresh;
  EXPECT_FALSE(refresh.shouldRestart(false, 14.9, false));
  EXPECT_TRUE(refresh.shouldRestart(false, 15, false));
  EXPECT_EQ(refresh.interval, 30);
  EXPECT_FALSE(refresh.shouldRestart(false, 100, true));
  EXPECT_EQ(refresh.interval, 30);
  for (double expected : {60, 120, 240, 300, 300}) {
    EXPECT_TRUE(refresh.shouldRestart(false, 1000, false));
    EXPECT_EQ(refresh.interval, expected);
  }
  EXPECT_FALSE(refresh.shouldRestart(true, 1000, false));
  EXPECT_EQ(refresh, GrantRefresh{});
  refresh.interval = 120;
  refresh.userActed();
  EXPECT_EQ(refresh.interval, 15);
}

TEST(UpdateInstallGate, NeedsTwoQuietMinutesInARow) {
  UpdateInstallGate gate;
  EXPECT_FALSE(gate.shouldInstall(false, 1000));
  EXPECT_FALSE(gate.shouldInstall(false, 1119));
  EXPECT_TRUE(gate.shouldInstall(false, 1120));
  UpdateInstallGate interrupted;
  EXPECT_FALSE(interrupted.shouldInstall(false, 1000));
  EXPECT_FALSE(interrupted.shouldInstall(true, 1060));
  EXPECT_EQ(interrupted.quietSince, std::nullopt);
  EXPECT_FALSE(interrupted.shouldInstall(false, 1120));
  EXPECT_TRUE(interrupted.shouldInstall(false, 1240));
}

TEST(Language, ChineseOnlyWhenTheFirstLanguageIsChinese) {
  struct Case {
    std::vector<std::string> preferred;
    bool chinese;
  };
  const Case cases[] = {
      {{"zh-Hans-CN"}, true}, {{"ZH-TW"}, true},          {{"zh_CN.UTF-8", "zh"}, true},
      {{"en-US", "zh-Hans"}, false}, {{}, false}, {{"z"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(Language::prefersChinese(c.preferred), c.chinese);
  Language::setPreferred({"zh_CN"});
  EXPECT_STREQ(L("Running", "运行中"), "运行中");
  Language::setPreferred({});
  EXPECT_STREQ(L("Running", "运行中"), "Running");
}

}  // namespace
}  // namespace kelo
