#include "server/host/service/ScreenService.h"

#include "base/Log.h"
#include "platform/virtual/VirtualDesktop.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace kelo {
namespace {

namespace fs = std::filesystem;

// A service on a virtual desktop and the manual clock, in a private folder, with its log
// lines captured.
class ScreenServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kelo-service-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    folder = pattern;
    socketPath = (folder / "k.sock").string();
    platform::Platform::setCurrent(desktop);
    Log::setSink([this](std::string_view line) {
      std::lock_guard guard(mutex);
      lines.emplace_back(line);
    });
  }
  void TearDown() override {
    service.reset();
    Log::setSink({});
    platform::Platform::setCurrent(nullptr);
    fs::remove_all(folder);
  }
  std::shared_ptr<ScreenService> make(const std::string& path) {
    ScreenService::Options options;
    options.clock = &clock;
    options.calibrateEncoder = false;
    service = std::make_shared<ScreenService>(path, std::nullopt, false, options);
    return service;
  }
  std::vector<std::string> takeLines() {
    std::lock_guard guard(mutex);
    return std::exchange(lines, {});
  }

  fs::path folder;
  std::string socketPath;
  ManualClock clock;
  std::shared_ptr<platform::VirtualDesktop> desktop = std::make_shared<platform::VirtualDesktop>();
  std::shared_ptr<ScreenService> service;
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST_F(ScreenServiceTest, StartsOnceAndStopsAgain) {
  make(socketPath)->start();
  EXPECT_EQ(takeLines(), (std::vector<std::string>{"session: loggedIn=true", "listening on " + socketPath}));
  EXPECT_TRUE(service->isRunning());
  EXPECT_EQ(ConsoleWatcher::current(), service->consoleWatcher());
  EXPECT_EQ(ScreenStateTracker::current(), service->stateTracker());

  service->start();
  EXPECT_TRUE(takeLines().empty());

  service->stop();
  EXPECT_EQ(takeLines(), std::vector<std::string>{"stopped"});
  EXPECT_FALSE(service->isRunning());
  EXPECT_FALSE(fs::exists(socketPath));
  EXPECT_EQ(ConsoleWatcher::current(), nullptr);
  EXPECT_EQ(ScreenStateTracker::current(), nullptr);
}

TEST_F(ScreenServiceTest, StartsWithoutALoginSession) {
  desktop->virtualSession().setLoggedIn(false);
  make(socketPath)->start();
  EXPECT_EQ(takeLines(), (std::vector<std::string>{"session: loggedIn=false", "listening on " + socketPath}));
  EXPECT_TRUE(service->isRunning());
}

TEST_F(ScreenServiceTest, ListenFailureStartsNothing) {
  std::string missing = (folder / "missing" / "k.sock").string();
  make(missing);
  try {
    service->start();
    ADD_FAILURE() << "started";
  } catch (const ScreenServiceError& failure) {
    EXPECT_EQ(std::string(failure.what()), "cannot listen on " + missing + ": bind: No such file or directory");
  }
  EXPECT_FALSE(service->isRunning());
  EXPECT_EQ(ConsoleWatcher::current(), nullptr);
  EXPECT_EQ(ScreenStateTracker::current(), nullptr);
}

TEST_F(ScreenServiceTest, ConsoleChangeIsLoggedAndReachesTheState) {
  make(socketPath)->start();
  clock.advance(0);  // the first readings: unlocked, settled without a report
  takeLines();

  desktop->virtualConsole().setLocked(true);
  clock.advance(2.0);  // past the console's settle time
  EXPECT_EQ(takeLines(), std::vector<std::string>{"console changed (unlocked \u2192 locked)"});

  // The change asked the tracker for a refresh on its queue (unless its own timer was first).
  auto& tracker = *service->stateTracker();
  auto snapshot = tracker.snapshot();
  while (snapshot.console != ConsoleState{true}) {
    tracker.waitForChange(snapshot.version, clock.now() + 1000);
    snapshot = tracker.snapshot();
  }
  EXPECT_EQ(snapshot.console, ConsoleState{true});
}

}  // namespace
}  // namespace kelo
