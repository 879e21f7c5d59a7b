#include "app/KeloApp.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

TEST(KeloApp, IsAppLaunchDecidesTheRole) {
  struct Case {
    std::vector<std::string> arguments;
    bool app;
  };
  const Case cases[] = {
      {{"/usr/bin/kelo-desk"}, true},
      {{"/usr/bin/kelo-desk", "--app"}, true},
      {{"/usr/bin/kelo-desk", "-psn_0_12345"}, true},
      {{"/usr/bin/kelo-desk", "-psn_0_1", "--app", "-psn_0_2"}, true},
      {{}, true},
      {{"/usr/bin/kelo-desk", "--app", "--app"}, false},
      {{"/usr/bin/kelo-desk", "--app", "--socket"}, false},
      {{"/usr/bin/kelo-desk", "--socket", "/tmp/k.sock"}, false},
      {{"/usr/bin/kelo-desk", "--APP"}, false},
      {{"/usr/bin/kelo-desk", ""}, false},
      {{"/usr/bin/kelo-desk", "-psn"}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.arguments) shown += "[" + a + "]";
    EXPECT_EQ(KeloApp::isAppLaunch(c.arguments), c.app) << shown;
  }
}

TEST(KeloApp, TheTrayModuleIsLookedForOnlyFromTheExecutablesFolder) {
  auto candidates = KeloApp::moduleCandidates("/opt/kelo/bin/kelo-desk");
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0], "/opt/kelo/bin/kelo-desk-app.so");
  EXPECT_TRUE(candidates[1].starts_with("/opt/kelo/")) << candidates[1];
  EXPECT_TRUE(candidates[1].ends_with("/kelo-desk/kelo-desk-app.so")) << candidates[1];
  EXPECT_EQ(candidates[1].find(".."), std::string::npos) << candidates[1];
}

}  // namespace
}  // namespace kelo
