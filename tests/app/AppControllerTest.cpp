#include "app/AppController.h"
#include "app/Language.h"
#include "app/status/StatusLines.h"

#include "app/ManualMainLoop.h"
#include "support/ScriptedUnixService.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>

namespace kelo {
namespace {

class NoChildren final : public ChildProcesses {
 public:
  std::vector<ExitHandler> exits;
  std::vector<int> signals;
  pid_t launch(const ChildSpec&, ExitHandler onExit) override {
    exits.push_back(std::move(onExit));
    return pid_t(500 + exits.size());
  }
  void signal(pid_t, int number) override {
    signals.push_back(number);
    if (number == SIGTERM) exits.back()(0, false);
  }
  bool running(pid_t) override { return false; }
  bool waitForExit(pid_t, double) override { return true; }
};

struct FakeItem final : StatusItemView {
  std::string icon, title;
  std::vector<MenuRow> rows;
  void show(const std::string& i, const std::string& t) override {
    icon = i;
    title = t;
  }
  void setMenu(const std::vector<MenuRow>& r) override { rows = r; }
};

struct FakeDesktop final : AppDesktop {
  bool answer = true;
  std::vector<std::string> asked, opened;
  int quits = 0;
  bool confirm(const std::string& message, const std::string&, const std::string&, const std::string&) override {
    asked.push_back(message);
    return answer;
  }
  void alert(const std::string&) override {}
  void openURI(const std::string& uri) override { opened.push_back(uri); }
  void quit() override { ++quits; }
};

struct FakeWindows final : AppWindows {
  bool open = false;
  int pairings = 0, joins = 0;
  void showPairing() override {
    open = true;
    ++pairings;
  }
  void showJoinAccount() override { ++joins; }
  bool pairingOpen() const override { return open; }
  void closePairing() override { open = false; }
};

std::vector<std::string> titles(const std::vector<MenuRow>& rows) {
  std::vector<std::string> out;
  for (const MenuRow& row : rows) out.push_back(row.separator ? "---" : row.title);
  return out;
}

const MenuRow* find(const std::vector<MenuRow>& rows, const std::string& id) {
  for (const MenuRow& row : rows) {
    if (row.id == id) return &row;
    if (const MenuRow* inner = find(row.children, id)) return inner;
  }
  return nullptr;
}

class AppControllerTest : public testing::Test {
 protected:
  TempFolder temp;
  ManualMainLoop loop;
  NoChildren children;
  FakeItem item;
  FakeDesktop desktop;
  FakeWindows windows;
  std::unique_ptr<ScriptedUnixService> service;
  std::unique_ptr<AppController> app;

  AppControllerTest() {
    Language::setPreferred({});
    AppPaths paths{temp.path.string(), temp.path.string()};
    service = std::make_unique<ScriptedUnixService>(paths.socketPath());
    app = std::make_unique<AppController>(
        AppController::Parts{loop, children, item, desktop, &windows, nullptr}, paths,
        std::make_unique<LogFile>(paths.logPath()), nullptr, "/x", [] { return Environment{}; });
  }
  ~AppControllerTest() override {
    app.reset();
    service.reset();
  }

  // One poll with the given documents; remote absent answers 404.
  void serve(const std::string& status, const std::optional<std::string>& remote) {
    service->json("GET /status", 200, status);
    if (remote) service->json("GET /remote", 200, *remote);
    else service->json("GET /remote", 404, R"({"error":"no such endpoint"})");
  }
  // Until the poll under way has been handled on the main thread.
  void settle() {
    while (app->monitor().inFlight()) ASSERT_TRUE(loop.awaitPost());
  }
  std::vector<std::string> lines() {
    std::ifstream in(app->log().path());
    std::vector<std::string> result;
    for (std::string line; std::getline(in, line);) result.push_back(line.substr(line.find("]: ") + 3));
    return result;
  }
};

TEST_F(AppControllerTest, LaunchShowsTheRunningStateAndTheWholeMenu) {
  serve(R"({"ok":true,"screenRecording":true,"accessibility":true})", R"({"enabled":false})");
  app->finishLaunching();
  EXPECT_EQ(lines().front(), "Kelo Desk dev (api 2) on " + temp / "screen.sock");
  settle();
  EXPECT_EQ(item.icon, "kelo-display");
  EXPECT_EQ(item.title, "Kelo Desk · Running");
  EXPECT_EQ(titles(app->menuRows()),
            (std::vector<std::string>{"Kelo Desk dev", "Running", "---", "Screen Recording", "Accessibility", "---",
                                      "Allow Remote Access", "---", "Restart Service", "Show Log", "---",
                                      "Quit Kelo Desk"}));
  EXPECT_EQ(find(app->menuRows(), "screen-recording")->checked, true);
  EXPECT_FALSE(find(app->menuRows(), "screen-recording")->enabled);
  // What a panel reads without opening the menu is as current as the title.
  EXPECT_EQ(titles(item.rows), titles(app->menuRows()));

  Language::setPreferred({"zh_CN"});
  app->updateIcon();
  EXPECT_EQ(item.title, "Kelo Desk · 运行中");
  Language::setPreferred({});
}

TEST_F(AppControllerTest, AnErrorStatusWarnsAndAMissingRemoteLeavesItsRowsOut) {
  service->json("GET /status", 503, R"({"error":"E"})");
  service->json("GET /remote", 404, "{}");
  app->finishLaunching();
  settle();
  EXPECT_EQ(item.icon, "kelo-warning");
  EXPECT_EQ(item.title, "Kelo Desk · Running · no screen: E");
  auto rows = titles(app->menuRows());
  EXPECT_EQ(rows, (std::vector<std::string>{"Kelo Desk dev", "Running · no screen: E", "---",
                                            "Screen Recording: not allowed — Open Settings…",
                                            "Accessibility: not allowed — Open Settings…", "Request Permissions…",
                                            "---", "Restart Service", "Show Log", "---", "Quit Kelo Desk"}));
}

TEST_F(AppControllerTest, RemoteRowsFollowTheDocument) {
  serve(R"({"ok":true,"screenRecording":true,"accessibility":true})", R"({
    "enabled": true, "listening": true,
    "devices": [{"id": "d1", "name": "Anna", "connected": true}, {"id": "d2", "name": "Ben"}],
    "direct": {"enabled": true, "status": "mapped", "address": "203.0.113.7", "port": 47820},
    "account": {"account": {"id": "a", "name": "Anna"}},
    "terminal": {"enabled": true, "sessions": [{"device": {"name": "Anna"}}, {"device": {"name": "Ben"}},
                                               {"device": {"name": "Anna"}}]}})");
  app->finishLaunching();
  settle();
  EXPECT_EQ(item.icon, "kelo-phone");
  auto rows = app->menuRows();
  EXPECT_EQ(titles(rows), (std::vector<std::string>{
                              "Kelo Desk dev", "Running", "---", "Screen Recording", "Accessibility", "---",
                              "Pair iPhone…", "Paired Devices", "In Anna’s Kelo Desk Account",
                              "Allow Direct Connections from the Internet",
                              "Direct from the internet: available (203.0.113.7:47820)", "Allow Terminals",
                              "3 terminals open (Anna, Ben)", "End All Terminals", "Allow Remote Access", "---",
                              "Restart Service", "Show Log", "---", "Quit Kelo Desk"}));
  EXPECT_EQ(titles(find(rows, "devices")->children), (std::vector<std::string>{"Anna · connected", "Ben"}));
  EXPECT_EQ(find(rows, "device-remove:d2")->title, "Remove “Ben”");
  EXPECT_EQ(find(rows, "direct")->checked, true);
  EXPECT_EQ(find(rows, "remote")->checked, true);
}

TEST_F(AppControllerTest, AControllerWithRemoteAccessOffShowsOnlyItsRows) {
  serve(R"({"ok":false,"screenRecording":true,"accessibility":true})",
        R"({"enabled": false, "control": {"device": {"id": "d1", "name": "Anna"}}, "devices": [{"id":"d1"}]})");
  app->finishLaunching();
  settle();
  // A phone in control does not hide a service without a screen.
  EXPECT_EQ(item.icon, "kelo-warning");
  EXPECT_EQ(item.title, "Kelo Desk · Running · Anna is controlling this computer");
  auto rows = titles(app->menuRows());
  std::vector<std::string> remote(rows.begin() + 6, rows.begin() + 10);
  EXPECT_EQ(remote, (std::vector<std::string>{"Anna is controlling this computer", "Take Back Control",
                                              "Allow Remote Access", "---"}));
  EXPECT_EQ(find(app->menuRows(), "remote")->checked, false);
}

TEST(StatusLines, StateLineByTheSupervisorAndTheStatus) {
  Language::setPreferred({});
  ServiceStatus good{true, true, true, {}, false, {}};
  ServiceStatus automated{true, true, true, {}, true, "Helper"};
  ServiceStatus anonymous{true, true, true, {}, true, {}};
  ServiceStatus broken{false, true, true, {}, false, {}};
  auto running = ServiceState::running(1, 0);
  struct Case {
    ServiceState state;
    std::optional<std::string> lastExit;
    std::optional<ServiceStatus> status;
    std::string line;
  };
  const Case cases[] = {
      {ServiceState::waiting(100.2), {}, good, "Stopped · restarting in 1 s"},
      {ServiceState::waiting(159.1), "exit code 1", {}, "Stopped (exit code 1) · restarting in 60 s"},
      {ServiceState::waiting(99), {}, {}, "Stopped · restarting in 1 s"},
      {ServiceState::idle(), {}, good, "Starting…"},
      {running, {}, {}, "Starting…"},
      {running, {}, automated, "Running · Helper is using this computer"},
      {running, {}, anonymous, "Running · automation is using this computer"},
      {running, {}, broken, "Running · no screen: ?"},
      {running, {}, good, "Running"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusLines::stateLine(c.state, c.lastExit, 100, c.status, std::nullopt), c.line);
  }
  Language::setPreferred({"zh-Hans"});
  EXPECT_EQ(StatusLines::stateLine(ServiceState::waiting(102), "exit code 1", 100, {}, {}),
            "已停止 (exit code 1) · 2 秒后重启");
  Language::setPreferred({});
}

TEST(StatusLines, DirectAndTerminalLines) {
  RemoteStatus remote;
  struct Case {
    std::string word;
    std::optional<std::string> address;
    std::string line;
  };
  const Case cases[] = {
      {"mapped", "1.2.3.4:5", "Direct from the internet: available (1.2.3.4:5)"},
      {"mapped", {}, "Direct from the internet: available"},
      {"probing", {}, "Direct from the internet: asking the router…"},
      {"unsupported", {}, "Direct from the internet: the router doesn't support it"},
      {"failed", {}, "Direct from the internet: the router refused"},
      {"weird", {}, "Direct from the internet: off"},
  };
  for (const Case& c : cases) {
    remote.directStatus = c.word;
    remote.directAddress = c.address;
    EXPECT_EQ(StatusLines::directLine(remote), c.line);
  }
  EXPECT_EQ(StatusLines::terminalLine(remote), std::nullopt);
  remote.terminals = {"Anna"};
  EXPECT_EQ(StatusLines::terminalLine(remote), "1 terminal open (Anna)");
  remote.terminals = {"Anna", "Ben", "Anna"};
  EXPECT_EQ(StatusLines::terminalLine(remote), "3 terminals open (Anna, Ben)");
}

TEST_F(AppControllerTest, ActionsPostTheirBodiesAndLogAfterTheAnswer) {
  serve(R"({"ok":true,"screenRecording":true,"accessibility":true})",
        R"({"enabled": true, "devices": [{"id": "d1", "name": "Anna"}]})");
  app->finishLaunching();
  settle();
  size_t before = service->requests().size();
  windows.showPairing();
  app->toggleRemote();
  EXPECT_FALSE(windows.open);  // closed before the request goes out
  app->toggleDirect();  // the fake answers 404: still logged
  desktop.answer = false;
  find(app->menuRows(), "device-remove:d1")->action();
  desktop.answer = true;
  find(app->menuRows(), "device-remove:d1")->action();
  // Each completion logs its line; a poll's answer may come in between.
  auto has = [&](const std::string& line) {
    auto log = lines();
    return std::find(log.begin(), log.end(), line) != log.end();
  };
  while (!(has("remote access off") && has("direct access on") && has("removed paired device Anna"))) {
    ASSERT_TRUE(loop.awaitPost());
  }
  EXPECT_EQ(desktop.asked, (std::vector<std::string>{"Remove “Anna”?", "Remove “Anna”?"}));
  std::vector<std::pair<std::string, std::string>> posts;
  auto requests = service->requests();
  for (size_t i = before; i < requests.size(); ++i) {
    if (requests[i].method == "POST") posts.push_back({requests[i].path, requests[i].body});
  }
  EXPECT_EQ(posts, (std::vector<std::pair<std::string, std::string>>{{"/remote/enabled", R"({"enabled":false})"},
                                                                     {"/remote/direct", R"({"enabled":true})"},
                                                                     {"/remote/devices/remove", R"({"id":"d1"})"}}));
}

TEST_F(AppControllerTest, MissingScreenRecordingRestartsTheServiceUnlessSomeoneIsBusy) {
  serve(R"({"ok":true,"screenRecording":false,"accessibility":true})", std::nullopt);
  app->finishLaunching();
  settle();
  loop.advance(15);
  while (children.exits.size() < 2) ASSERT_TRUE(loop.awaitPost());
  EXPECT_EQ(app->grantRefresh().interval, 30);
  auto log = lines();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "restarting the service: Screen Recording is still missing (a new grant shows only in a new "
                      "process)"),
            log.end());
  // Opening the menu puts the interval back; an open pairing window holds the restarts.
  settle();
  app->menuOpens();
  EXPECT_EQ(app->grantRefresh().interval, 15);
  settle();
  windows.open = true;
  for (int tick = 0; tick < 4; ++tick) {
    loop.advance(5);
    settle();
  }
  EXPECT_EQ(children.exits.size(), 2u);
}

TEST_F(AppControllerTest, QuitStopsTheServiceAndLogs) {
  serve("{}", std::nullopt);
  app->finishLaunching();
  find(app->menuRows(), "quit")->action();
  EXPECT_EQ(desktop.quits, 1);
  EXPECT_EQ(children.signals, std::vector<int>{SIGTERM});
  EXPECT_EQ(lines().back(), "quit");
  find(app->menuRows(), "show-log")->action();
  EXPECT_EQ(desktop.opened.back(), "file://" + app->log().path());
}

struct RunningDriver final : UpdaterDriver {
  int checks = 0;
  std::optional<std::string> feed() const override { return "https://updates.example/feed.xml"; }
  void start(Updater&) override {}
  void checkForUpdates() override { ++checks; }
};

TEST_F(AppControllerTest, ARunningUpdaterHasItsRowAndWaitsOutAutomation) {
  RunningDriver driver;
  AppPaths paths{temp.path.string(), temp.path.string()};
  app = std::make_unique<AppController>(
      AppController::Parts{loop, children, item, desktop, &windows, nullptr, &driver}, paths,
      std::make_unique<LogFile>(paths.logPath()), nullptr, "/x", [] { return Environment{}; });
  serve(R"({"ok":true,"screenRecording":true,"accessibility":true,"automation":{"active":true}})", std::nullopt);
  app->finishLaunching();
  settle();
  auto rows = titles(app->menuRows());
  auto at = std::find(rows.begin(), rows.end(), "Check for Updates…");
  ASSERT_NE(at, rows.end());
  EXPECT_EQ(*(at + 1), "Restart Service");
  find(app->menuRows(), "check-updates")->action();
  EXPECT_EQ(driver.checks, 1);

  int installs = 0;
  app->updater().willInstallOnQuit("1.4", [&] { ++installs; });
  ServiceStatus busy = *app->monitor().latest();
  ASSERT_TRUE(busy.automationActive);
  ServiceStatus quiet = busy;
  quiet.automationActive = false;
  for (int tick = 0; tick < 30; ++tick) {
    loop.clock.advance(5);
    app->statusChanged(busy);
  }
  EXPECT_EQ(installs, 0);
  // The service's own answers say quiet too from now on, and none of the busy ones is still on
  // its way: a late one would start the quiet wait again.
  serve(R"({"ok":true,"screenRecording":true,"accessibility":true,"automation":{"active":false}})", std::nullopt);
  settle();
  app->statusChanged(quiet);
  loop.clock.advance(120);
  app->statusChanged(quiet);
  EXPECT_EQ(installs, 1);
}

}  // namespace
}  // namespace kelo
