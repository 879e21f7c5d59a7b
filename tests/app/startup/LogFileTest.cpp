#include "app/startup/LogFile.h"

#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kelo {
namespace {

class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (saved_) ::setenv("TZ", saved_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(LogFileLine, LocalTimeWithMillisecondsAndOffset) {
  const int64_t millis = 1'740'837'909'123;  // 2025-03-01T14:05:09.123Z
  {
    ZoneScope zone("UTC");
    EXPECT_EQ(LogFile::line(millis, 77, "hello"), "2025-03-01T14:05:09.123Z kelo-desk-app[77]: hello\n");
  }
  {
    ZoneScope zone("CET-1");
    EXPECT_EQ(LogFile::line(millis, 77, "x"), "2025-03-01T15:05:09.123+01:00 kelo-desk-app[77]: x\n");
  }
  {
    ZoneScope zone("<-0330>3:30");
    EXPECT_EQ(LogFile::line(millis, 1, "x"), "2025-03-01T10:35:09.123-03:30 kelo-desk-app[1]: x\n");
  }
}

TEST(LogFile, RotatesOnlyAboveTenMebibytes) {
  struct Case {
    int64_t size;
    bool rotated;
  };
  for (const Case& c : {Case{LogFile::rotateAbove, false}, Case{LogFile::rotateAbove + 1, true}}) {
    TempFolder temp;
    std::string path = temp / "kelo-desk.log";
    { std::ofstream(path + ".1") << "older"; }
    ASSERT_EQ(::truncate(((std::ofstream(path), path)).c_str(), c.size), 0);
    LogFile log(path);
    log.write("started");
    namespace fs = std::filesystem;
    if (c.rotated) {
      EXPECT_EQ(int64_t(fs::file_size(path + ".1")), c.size);
      EXPECT_LT(fs::file_size(path), 100u);
    } else {
      EXPECT_EQ(fs::file_size(path + ".1"), 5u);
      EXPECT_GT(int64_t(fs::file_size(path)), c.size);
    }
    if (c.rotated) {
      struct stat info;
      ::stat(path.c_str(), &info);
      EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
  }
}

TEST(LogFile, AppendsWholeLinesAndFallsBackToStandardError) {
  TempFolder temp;
  std::string path = temp / "kelo-desk.log";
  {
    LogFile log(path);
    log.write("one");
    log.write("two");
  }
  std::ifstream in(path);
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_TRUE(first.ends_with(" kelo-desk-app[" + std::to_string(::getpid()) + "]: one")) << first;
  EXPECT_TRUE(second.ends_with("]: two")) << second;

  LogFile broken(temp / "no/such/folder/log");
  EXPECT_EQ(broken.fd(), -1);
  testing::internal::CaptureStderr();
  broken.write("to stderr");
  EXPECT_TRUE(testing::internal::GetCapturedStderr().ends_with("]: to stderr\n"));
}

}  // namespace
}  // namespace kelo
