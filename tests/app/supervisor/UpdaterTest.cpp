#include "app/supervisor/Updater.h"

#include "app/ManualMainLoop.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

namespace kelo {
namespace {

struct FakeDriver final : UpdaterDriver {
  std::optional<std::string> feedURL = "https://updates.example/feed.xml";
  std::string startFails;
  int started = 0, checks = 0;
  std::optional<std::string> feed() const override { return feedURL; }
  void start(Updater&) override {
    if (!startFails.empty()) throw std::runtime_error(startFails);
    ++started;
  }
  void checkForUpdates() override { ++checks; }
};

class UpdaterTest : public testing::Test {
 protected:
  TempFolder temp;
  ManualMainLoop loop;
  FakeDriver driver;
  LogFile log{(temp.path / "app.log").string()};

  std::vector<std::string> lines() const {
    std::ifstream in(log.path());
    std::vector<std::string> result;
    for (std::string line; std::getline(in, line);) result.push_back(line.substr(line.find("]: ") + 3));
    return result;
  }
};

TEST_F(UpdaterTest, WithoutAFeedOrAWorkingDriverUpdatesAreOff) {
  struct Case {
    bool hasDriver;
    std::optional<std::string> feed;
    std::string startFails;
    std::string line;
  };
  const Case cases[] = {
      {false, std::nullopt, "", "updates off: no update feed is configured"},
      {true, std::nullopt, "", "updates off: no update feed is configured"},
      {true, "https://updates.example/feed.xml", "the feed's key is not valid",
       "updates off: the feed's key is not valid"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(log.path());
    LogFile caseLog(log.path());
    driver.feedURL = c.feed;
    driver.startFails = c.startFails;
    Updater updater(loop, c.hasDriver ? &driver : nullptr);
    updater.start(caseLog);
    EXPECT_FALSE(updater.on()) << c.line;
    std::ifstream in(caseLog.path());
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line.substr(line.find("]: ") + 3), c.line);
    EXPECT_FALSE(std::getline(in, line)) << "one line only: " << line;
    // A check from a stale menu asks nothing of a driver that is off.
    updater.checkForUpdates();
    EXPECT_EQ(driver.checks, 0);
  }
  EXPECT_EQ(driver.started, 0);
}

TEST_F(UpdaterTest, ADownloadInstallsAfter120QuietSecondsOfStatusUpdates) {
  Updater updater(loop, &driver);
  updater.start(log);
  ASSERT_TRUE(updater.on());
  int installs = 0;
  EXPECT_TRUE(updater.willInstallOnQuit("1.4", [&] { ++installs; }));
  EXPECT_EQ(lines().back(), "update: 1.4 downloaded; installs after 120 s with no phone connected or pairing and no automation");

  // A phone connected: every busy update starts the quiet time anew.
  for (int i = 0; i < 40; ++i) {
    loop.advance(5);
    updater.statusChanged(true);
  }
  loop.advance(5);
  updater.statusChanged(false);  // the quiet time starts here
  for (int i = 0; i < 23; ++i) {
    loop.advance(5);
    updater.statusChanged(false);
  }
  EXPECT_EQ(installs, 0) << "115 s of quiet are not enough";
  loop.advance(5);
  updater.statusChanged(false);
  EXPECT_EQ(installs, 1);
  EXPECT_FALSE(updater.installPending());
  EXPECT_EQ(lines().back(), "update: installing 1.4 now that the computer is quiet; the app relaunches");
  loop.advance(500);
  updater.statusChanged(false);
  EXPECT_EQ(installs, 1);
}

TEST_F(UpdaterTest, ASecondDownloadReplacesTheFirstAndStartsTheQuietTimeAgain) {
  Updater updater(loop, &driver);
  updater.start(log);
  std::vector<std::string> installed;
  updater.willInstallOnQuit("1.4", [&] { installed.push_back("1.4"); });
  updater.statusChanged(false);
  loop.advance(100);
  updater.statusChanged(false);
  updater.willInstallOnQuit("1.5", [&] { installed.push_back("1.5"); });
  EXPECT_EQ(updater.pendingVersion(), "1.5");
  loop.advance(30);
  updater.statusChanged(false);
  loop.advance(119);
  updater.statusChanged(false);
  EXPECT_TRUE(installed.empty());
  loop.advance(1);
  updater.statusChanged(false);
  EXPECT_EQ(installed, std::vector<std::string>{"1.5"});
}

TEST_F(UpdaterTest, OnlyAScheduledFindTheDriverShowsBringsTheAppToTheFront) {
  Updater updater(loop, &driver);
  updater.start(log);
  int fronts = 0;
  updater.bringToFront = [&] { ++fronts; };
  updater.willShowUpdate(true, true);
  updater.willShowUpdate(false, false);
  loop.drain();
  EXPECT_EQ(fronts, 0);
  updater.willShowUpdate(true, false);
  EXPECT_EQ(fronts, 0) << "queued, never inside the driver's callback";
  loop.drain();
  EXPECT_EQ(fronts, 1);
  EXPECT_TRUE(updater.supportsGentleReminders());

  updater.checkForUpdates();
  EXPECT_EQ(fronts, 2);
  EXPECT_EQ(driver.checks, 1);
}

}  // namespace
}  // namespace kelo
