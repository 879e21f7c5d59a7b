#include "app/startup/LoginItem.h"

#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kelo {
namespace {

namespace fs = std::filesystem;

TEST(LoginItem, ExecArgumentsAreQuotedByTheDesktopEntryRules) {
  struct Case {
    std::string argument;
    std::string written;
  };
  const Case cases[] = {
      {"/usr/bin/kelo-desk", "/usr/bin/kelo-desk"},
      {"/opt/Kelo Desk/kelo-desk", "\"/opt/Kelo Desk/kelo-desk\""},
      {"/a/$x", "\"/a/\\\\$x\""},
      {"/a/b\\c", "\"/a/b\\\\\\\\c\""},
      {"/a/100%", "/a/100%%"},
      {"", "\"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(desktopExecArgument(c.argument), c.written) << c.argument;
}

class LoginItemTest : public testing::Test {
 protected:
  TempFolder temp{"kelo-login"};
  std::string home = temp / "home";
  Environment environment{{"XDG_CONFIG_HOME", temp / "config"}, {"XDG_DATA_HOME", temp / "data"},
                          {"XDG_DATA_DIRS", temp / "share"}};
  bool madeHome = fs::create_directories(home);
  LogFile log{temp / "log"};

  void install() {
    fs::create_directories(temp / "share/applications");
    std::ofstream(temp / "share/applications/kelo-desk.desktop") << "[Desktop Entry]\n";
  }
  std::vector<std::string> lines() {
    std::ifstream in(log.path());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find("]: ") + 3));
    return out;
  }
};

TEST_F(LoginItemTest, FirstRunOfAnInstalledProgramRegistersOnce) {
  install();
  LoginItem item(environment, home, "/usr/bin/kelo-desk");
  ASSERT_TRUE(item.available());
  EXPECT_FALSE(item.enabled());
  item.registerOnFirstRun(log);
  EXPECT_EQ(lines(), std::vector<std::string>{"registered as a login item"});
  EXPECT_TRUE(item.enabled());
  if (std::system("command -v desktop-file-validate >/dev/null") == 0) {
    EXPECT_EQ(std::system(("desktop-file-validate " + item.entryPath()).c_str()), 0);
  }
  // The user turned it off; the next start leaves it off.
  item.set(false);
  item.registerOnFirstRun(log);
  EXPECT_FALSE(item.enabled());
  EXPECT_EQ(lines().size(), 1u);
  item.set(true);
  EXPECT_TRUE(item.enabled());
  std::ofstream(item.entryPath(), std::ios::app) << "Hidden=true\n";
  EXPECT_FALSE(item.enabled());
}

TEST_F(LoginItemTest, NoOfferFromABuildTreeOrAnotherFolder) {
  LoginItem buildTree(environment, home, "/work/build/src/main/kelo-desk");
  EXPECT_FALSE(buildTree.available());
  buildTree.registerOnFirstRun(log);
  install();
  LoginItem downloads(environment, home, home + "/Downloads/kelo-desk");
  downloads.registerOnFirstRun(log);
  EXPECT_TRUE(lines().empty());
  EXPECT_FALSE(fs::exists(downloads.defaultsPath()));
  // A later start from ~/.local/bin still registers.
  LoginItem local(environment, home, home + "/.local/bin/kelo-desk");
  local.registerOnFirstRun(log);
  EXPECT_EQ(lines(), std::vector<std::string>{"registered as a login item"});
}

}  // namespace
}  // namespace kelo
