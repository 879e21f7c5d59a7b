#include "app/AppError.h"
#include "app/startup/AppPaths.h"

#include "support/TempFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace kelo {
namespace {

TEST(AppPathsResolve, HomeAndLogFolderFollowTheEnvironment) {
  struct Case {
    Environment environment;
    AppPaths expected;
  };
  const Case cases[] = {
      {{}, {"/home/u/.local/share/KeloDesk", "/home/u/.local/state/KeloDesk"}},
      {{{"KELO_HOME", ""}}, {"/home/u/.local/share/KeloDesk", "/home/u/.local/state/KeloDesk"}},
      {{{"XDG_DATA_HOME", "/d"}, {"XDG_STATE_HOME", "/s"}}, {"/d/KeloDesk", "/s/KeloDesk"}},
      {{{"XDG_DATA_HOME", ""}, {"XDG_STATE_HOME", ""}}, {"/home/u/.local/share/KeloDesk", "/home/u/.local/state/KeloDesk"}},
      {{{"KELO_HOME", "/tmp/k"}}, {"/tmp/k", "/tmp/k/logs"}},
      {{{"KELO_HOME", "~/kelo"}}, {"/home/u/kelo", "/home/u/kelo/logs"}},
      {{{"KELO_HOME", "/tmp//a/./b/"}}, {"/tmp/a/b", "/tmp/a/b/logs"}},
      {{{"KELO_HOME", "~"}, {"XDG_DATA_HOME", "/d"}}, {"/home/u", "/home/u/logs"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AppPaths::resolve(c.environment, "/home/u"), c.expected) << c.expected.home;
  }
  AppPaths paths{"/h", "/l"};
  EXPECT_EQ(paths.socketPath(), "/h/screen.sock");
  EXPECT_EQ(paths.lockPath(), "/h/app.lock");
  EXPECT_EQ(paths.logPath(), "/l/kelo-desk.log");
}

TEST(AppPathsPrepare, CreatesPrivateHomeAndLogFolder) {
  TempFolder temp;
  std::string home = temp / "a/b/home";
  ::mkdir((temp / "a").c_str(), 0755);
  AppPaths{home, temp / "logs/x"}.prepare();
  struct stat info;
  ASSERT_EQ(::stat(home.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(::stat((temp / "logs/x").c_str(), &info), 0);

  // An existing home folder is tightened too.
  ::chmod(home.c_str(), 0755);
  AppPaths{home, temp / "logs/x"}.prepare();
  ::stat(home.c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(AppPathsPrepare, SocketPathOf103BytesStartsAnd104Fails) {
  TempFolder temp;
  std::string base = temp.path.string() + "/";
  const size_t tail = std::string("/screen.sock").size();
  std::string fits = base + std::string(103 - tail - base.size(), 'h');
  ASSERT_EQ((AppPaths{fits, fits + "/logs"}.socketPath().size()), 103u);
  EXPECT_NO_THROW((AppPaths{fits, fits + "/logs"}.prepare()));

  std::string tooLong = fits + "x";
  try {
    AppPaths{tooLong, tooLong + "/logs"}.prepare();
    FAIL() << "no error";
  } catch (const AppError& error) {
    EXPECT_EQ(error.description(),
              "the socket path is too long for a unix socket (104 bytes): " + tooLong + "/screen.sock");
  }
}

TEST(AppPathsPrepare, FolderThatCannotBeMadeThrows) {
  TempFolder temp;
  ::mkdir((temp / "locked").c_str(), 0500);
  if (::geteuid() == 0) GTEST_SKIP() << "root may write into a read-only folder";
  EXPECT_THROW((AppPaths{temp / "locked/home", temp / "logs"}.prepare()), AppError);
}

}  // namespace
}  // namespace kelo
