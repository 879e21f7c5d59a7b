#include "server/host/service/ScreenService.h"

#include "base/Log.h"
#include "server/accounts/LinkAuthority.h"
#include "platform/virtual/VirtualDesktop.h"

#include <gtest/gtest.h>

#include <algorithm>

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
  std::shared_ptr<ScreenService> make(const std::string& path, std::optional<LinkOptions> link = std::nullopt,
                                      std::optional<std::string> remoteHome = std::nullopt) {
    ScreenService::Options options;
    options.clock = &clock;
    options.calibrateEncoder = false;
    options.link = std::move(link);
    service = std::make_shared<ScreenService>(path, std::move(remoteHome), false, options);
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

TEST_F(ScreenServiceTest, LinkOptionsThatRunNoListenerSayWhy) {
  struct Case {
    const char* name;
    LinkOptions link;
    std::string line;
  } cases[] = {
      {"default mode without --remote", LinkOptions{}, "link: off: default mode needs remote access (--remote)"},
      {"authority mode without a folder", LinkOptions{.authority = true},
       "link: off: authority mode needs a key directory (LinkOptions.keyDirectory)"},
      {"authority mode in a folder that cannot be made", LinkOptions{.keyDirectory = "/proc/kelo/keys", .authority = true},
       "link: off: no identity in /proc/kelo/keys (cannot create /proc/kelo: No such file or directory)"},
  };
  for (const auto& c : cases) {
    make(socketPath, c.link)->start();
    auto logged = takeLines();
    EXPECT_EQ(logged.back(), c.line) << c.name;
    EXPECT_EQ(LinkAuthority::current(), nullptr) << c.name;
    EXPECT_EQ(service->authorityIdentity(), std::nullopt) << c.name;
    service->stop();
  }
}

TEST_F(ScreenServiceTest, AuthorityModeLoadsTheIdentityAndPublishesTheAuthority) {
  std::string home = (folder / "home").string();
  fs::create_directory(home);
  make(socketPath, LinkOptions{.authority = true}, home)->start();
  auto identity = service->authorityIdentity();
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->serverId, identity->identity.fingerprint.substr(7, 32));
  EXPECT_FALSE(identity->name.empty());
  EXPECT_TRUE(fs::exists(home + "/tls-key.der")) << "the remote home serves as key folder";
  // The listener it starts logs on its own thread, so its lines may come after this one.
  auto lines = takeLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "link: authority mode as " + identity->serverId + " (" + identity->name + ")"),
            lines.end());
  ASSERT_NE(LinkAuthority::current(), nullptr);
  EXPECT_EQ(&LinkAuthority::current()->clock(), &clock);
  EXPECT_EQ(LinkAuthority::current()->timeout(), 3);
  service->stop();
  EXPECT_EQ(LinkAuthority::current(), nullptr);
}

TEST_F(ScreenServiceTest, TheClipboardIsWatchedWhileLoggedIn) {
  auto running = make(socketPath);
  running->start();
  ASSERT_EQ(ClipboardMonitor::current(), running->clipboardMonitor());
  uint64_t before = running->stateTracker()->snapshot().version;
  desktop->virtualPasteboard().writeText("copied");
  clock.advance(ClipboardMonitor::pollInterval);
  running->clipboardMonitor()->poll();
  EXPECT_EQ(running->clipboardMonitor()->latest()->preview, "copied");
  EXPECT_GT(running->stateTracker()->snapshot().version, before);
  running->stop();
  EXPECT_EQ(ClipboardMonitor::current(), nullptr);

  desktop->virtualSession().setLoggedIn(false);
  auto loggedOut = make((folder / "other.sock").string());
  loggedOut->start();
  EXPECT_EQ(ClipboardMonitor::current(), nullptr);
  loggedOut->stop();
}

}  // namespace
}  // namespace kelo
