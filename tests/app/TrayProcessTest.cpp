// The tray app as a user's panel meets it: its own Xvfb, session bus and an independent
// StatusNotifierWatcher, the item read and driven over D-Bus with gdbus.
#include "support/ServiceProcess.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "support/XvfbServer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>

extern char** environ;

namespace kelo {
namespace {

const std::string binary = KELO_BINARY_DIR "/src/main/kelo-desk";
const std::string itemPath = "/org/ayatana/NotificationItem/kelo_desk";

bool onPath(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// A helper process ended by pid when dropped.
struct Helper {
  pid_t pid = -1;
  ~Helper() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

pid_t spawn(const std::vector<std::string>& arguments, int stdoutFd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  posix_spawn_file_actions_adddup2(&actions, stdoutFd >= 0 ? stdoutFd : null, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, null, STDERR_FILENO);
  std::vector<std::string> copy = arguments;
  std::vector<char*> argv;
  for (auto& text : copy) argv.push_back(text.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(null);
  return pid;
}

std::string run(const std::string& command) { return ::kelo::testing::runShell(command + " 2>/dev/null").output; }

// Polls `done` until it holds or 20 s pass: a bound against a hang, not a pace.
template <class F>
bool eventually(F done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The end of what the app said on standard error, where a crash report would be.
std::string lastWords(const ServiceProcess& app) {
  auto lines = app.messages();
  std::string out;
  for (size_t at = lines.size() > 40 ? lines.size() - 40 : 0; at < lines.size(); ++at) out += "\n" + lines[at];
  return out;
}

// An XEmbed system tray on the test's X server, as a panel without StatusNotifier items has:
// it holds the tray selection and hears the icons that ask to dock. It embeds none; that an
// icon came is all a test reads.
class XEmbedTray {
 public:
  explicit XEmbedTray(const std::string& display) : x_(XOpenDisplay(display.c_str())) {
    if (!x_) return;
    int screen = DefaultScreen(x_);
    Window root = RootWindow(x_, screen);
    window_ = XCreateSimpleWindow(x_, root, 0, 0, 1, 1, 0, 0, 0);
    selection_ = XInternAtom(x_, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str(), False);
    opcode_ = XInternAtom(x_, "_NET_SYSTEM_TRAY_OPCODE", False);
    XSetSelectionOwner(x_, selection_, window_, CurrentTime);
    // Icons that started before the tray learn of it from this message on the root window.
    XEvent manager{};
    manager.xclient.type = ClientMessage;
    manager.xclient.window = root;
    manager.xclient.message_type = XInternAtom(x_, "MANAGER", False);
    manager.xclient.format = 32;
    manager.xclient.data.l[0] = CurrentTime;
    manager.xclient.data.l[1] = long(selection_);
    manager.xclient.data.l[2] = long(window_);
    XSendEvent(x_, root, False, StructureNotifyMask, &manager);
    XSync(x_, False);
  }
  ~XEmbedTray() {
    if (x_) XCloseDisplay(x_);
  }
  XEmbedTray(const XEmbedTray&) = delete;
  XEmbedTray& operator=(const XEmbedTray&) = delete;

  bool running() const { return x_ && XGetSelectionOwner(x_, selection_) == window_; }

  // Reads the tray's events until an icon has asked to dock, at most 20 s.
  bool iconDocked() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      while (XPending(x_)) {
        XEvent event;
        XNextEvent(x_, &event);
        // The opcode SYSTEM_TRAY_REQUEST_DOCK is 0.
        docked_ |= event.type == ClientMessage && event.xclient.message_type == opcode_ && event.xclient.data.l[1] == 0;
      }
      if (docked_) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd connection{ConnectionNumber(x_), POLLIN, 0};
      ::poll(&connection, 1, int(left.count()));
    }
  }

 private:
  Display* x_;
  Window window_ = 0;
  Atom selection_ = 0;
  Atom opcode_ = 0;
  bool docked_ = false;
};

class TrayProcessTest : public ::testing::Test {
 protected:
  TempFolder temp{"kelo-tray"};
  std::unique_ptr<XvfbServer> xvfb;
  Helper bus, watcher;
  std::string busAddress;

  void SetUp() override {
    for (const char* program : {"dbus-daemon", "status-notifier-watcher", "gdbus"}) {
      if (!onPath(program)) GTEST_SKIP() << program << " is not installed";
    }
    if (!XvfbServer::installed()) GTEST_SKIP() << "Xvfb is not installed";
    xvfb = std::make_unique<XvfbServer>(1280, 800);
    int address[2];
    ASSERT_EQ(::pipe2(address, O_CLOEXEC), 0);
    bus.pid = spawn({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + temp / "bus", "--print-address"},
                    address[1]);
    ::close(address[1]);
    // The daemon prints its address once it accepts clients.
    char buffer[512];
    ssize_t count = ::read(address[0], buffer, sizeof buffer);
    ::close(address[0]);
    ASSERT_GT(count, 0) << "dbus-daemon did not start";
    busAddress = std::string(buffer, size_t(count));
    busAddress.erase(busAddress.find_last_not_of("\n") + 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", busAddress.c_str(), 1);
    ::setenv("DISPLAY", xvfb->display().c_str(), 1);
    watcher.pid = spawn({"status-notifier-watcher"});
    ASSERT_TRUE(eventually([] { return !watcherItems().empty() || hasWatcher(); }));
  }

  static bool hasWatcher() {
    return run("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method "
               "org.freedesktop.DBus.NameHasOwner org.kde.StatusNotifierWatcher")
        .find("true") != std::string::npos;
  }
  static std::string watcherItems() {
    std::string out = run("gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path "
                          "/StatusNotifierWatcher --method org.freedesktop.DBus.Properties.Get "
                          "org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems");
    size_t quote = out.find('\'');
    if (quote == std::string::npos) return "";
    return out.substr(quote + 1, out.find('\'', quote + 1) - quote - 1);
  }
  // The registered item's bus name.
  std::string item() {
    std::string name;
    eventually([&] { return !(name = watcherItems()).empty(); });
    return name.substr(0, name.find('/'));
  }
  std::string property(const std::string& name) {
    return run("gdbus call --session --dest " + item() + " --object-path " + itemPath +
               " --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem " + name);
  }
  std::string menu(const std::string& method, const std::string& arguments) {
    return run("gdbus call --session --dest " + item() + " --object-path " + itemPath +
               "/Menu --method com.canonical.dbusmenu." + method + " -- " + arguments);
  }
  // The visible labels of the top level, in order.
  std::vector<std::string> labels() {
    std::string layout = menu("GetLayout", "0 1 '[\"label\",\"visible\",\"type\"]'");
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = layout.find("<(", at)) != std::string::npos) {
      size_t end = layout.find('}', at);
      std::string entry = layout.substr(at, end - at);
      at = end;
      if (entry.find("'visible': <false>") != std::string::npos) continue;
      if (entry.find("'separator'") != std::string::npos) {
        out.push_back("---");
        continue;
      }
      size_t label = entry.find("'label': <'");
      if (label != std::string::npos) {
        label += 11;
        out.push_back(entry.substr(label, entry.find("'>", label) - label));
      }
    }
    return out;
  }
  // The top-level id of the row labelled `label`.
  std::string idOf(const std::string& label) {
    std::string layout = menu("GetLayout", "0 1 '[\"label\"]'");
    size_t at = layout.find("'label': <'" + label + "'>");
    if (at == std::string::npos) return "";
    size_t open = layout.rfind("<(", at);
    return layout.substr(open + 2, layout.find(',', open) - open - 2);
  }
  std::vector<std::string> log() {
    std::ifstream in(temp / "logs/kelo-desk.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      size_t at = line.find("kelo-desk-app[");
      if (at != std::string::npos) out.push_back(line.substr(line.find("]: ", at) + 3));
    }
    return out;
  }
  bool logged(const std::string& prefix, size_t count = 1) {
    return eventually([&] {
      size_t seen = 0;
      for (const auto& line : log()) seen += line.starts_with(prefix);
      return seen >= count;
    });
  }
  std::vector<std::string> appEnvironment(std::vector<std::string> extra = {}) {
    extra.push_back("KELO_HOME=" + temp.path.string());
    extra.push_back("KELO_PLATFORM=virtual");
    return extra;
  }
  static pid_t servicePid(const std::string& line) { return std::stoi(line.substr(line.find("pid ") + 4)); }
  std::string lastStart() {
    std::string last;
    for (const auto& line : log()) {
      if (line.starts_with("service started (pid ")) last = line;
    }
    return last;
  }
};

std::string cmdline(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  for (char& c : text) c = c ? c : ' ';
  return text;
}

TEST_F(TrayProcessTest, RunsTheServiceBehindItsItemAndMenu) {
  ServiceProcess app(binary, {}, appEnvironment());
  ASSERT_TRUE(logged("service started (pid "));
  EXPECT_EQ(log().front(), "Kelo Desk dev (api 2) on " + temp / "screen.sock");
  std::ifstream lock(temp / "app.lock");
  std::string holder;
  lock >> holder;
  EXPECT_EQ(holder, std::to_string(app.pid()));
  pid_t child = servicePid(lastStart());
  EXPECT_EQ(cmdline(child), binary + " --socket " + temp / "screen.sock" + " --exit-on-stdin-eof --remote ");

  ASSERT_TRUE(eventually([&] { return property("Title").find("Kelo Desk · Running") != std::string::npos; }));
  EXPECT_NE(property("IconName").find("'kelo-display'"), std::string::npos);
  EXPECT_EQ(menu("AboutToShow", "0"), "(false,)\n");
  // The remote rows come with the service's first GET /remote answer.
  const std::vector<std::string> rows{"Kelo Desk dev", "Running", "---", "Screen Recording", "Accessibility", "---",
                                      "Pair iPhone\u2026", "Join a Kelo Desk Account\u2026",
                                      "Allow Direct Connections from the Internet", "Allow Terminals",
                                      "Allow Remote Access", "---", "Restart Service", "Show Log", "---",
                                      "Quit Kelo Desk"};
  EXPECT_TRUE(eventually([&] { return labels() == rows; }));
  EXPECT_EQ(labels(), rows);

  // A second app for the same home leaves at once.
  ServiceProcess second(binary, {}, appEnvironment());
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(log().back(), "Kelo Desk already runs for " + temp.path.string() + " (pid " + std::to_string(app.pid()) +
                              "); exiting");

  // A killed service comes back after the first back-off.
  ::kill(child, SIGKILL);
  ASSERT_TRUE(logged("service started (pid ", 2));
  EXPECT_TRUE(logged("service ended (killed by signal 9) after "));
  bool backOff = false;
  for (const auto& line : log()) backOff |= line.starts_with("service ended (killed by signal 9)") && line.ends_with("; next start in 1 s");
  EXPECT_TRUE(backOff);

  // "Restart Service" from the menu.
  std::string restart = idOf("Restart Service");
  ASSERT_FALSE(restart.empty());
  menu("Event", restart + " clicked '<\"\">' 0");
  ASSERT_TRUE(logged("service started (pid ", 3));
  EXPECT_TRUE(logged("restarting the service: asked from the menu"));
  // "exit code 0" normally; a sanitizer build's service may end otherwise.
  bool asAsked = false;
  for (const auto& line : log()) asAsked |= line.starts_with("service ended (") && line.ends_with(") as asked");
  EXPECT_TRUE(asAsked);

  // SIGTERM quits by the ordinary path and takes the service along.
  pid_t last = servicePid(lastStart());
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(), 0);
  auto lines = log();
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()), (std::vector<std::string>{"service stopped", "quit"}));
  EXPECT_TRUE(eventually([&] { return ::kill(last, 0) != 0; }));
}

// A panel that restarts brings a new watcher that knows no items; the item registers with
// each, once, and the menu a panel reads without opening it says what the title says.
TEST_F(TrayProcessTest, TheItemComesBackToEveryNewWatcherWithACurrentMenu) {
  ServiceProcess app(binary, {}, appEnvironment());
  ASSERT_TRUE(eventually([&] { return property("Title").find("Kelo Desk · Running") != std::string::npos; }));
  auto stateRow = [&] {
    auto rows = labels();
    return rows.size() > 1 ? rows[1] : std::string();
  };
  EXPECT_TRUE(eventually([&] { return stateRow() == "Running"; })) << stateRow();
  // The entries the watcher lists (the item is the only one there is), each as a quoted name.
  auto registered = [] {
    std::string out = run("gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path "
                          "/StatusNotifierWatcher --method org.freedesktop.DBus.Properties.Get "
                          "org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems");
    return static_cast<int>(std::count(out.begin(), out.end(), '\'')) / 2;
  };
  for (int restart = 1; restart <= 10; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart));
    ::kill(watcher.pid, SIGTERM);
    ::waitpid(watcher.pid, nullptr, 0);
    watcher.pid = spawn({"status-notifier-watcher"});
    // Timed from when the new watcher holds its name: how long it takes to start is its own.
    ASSERT_TRUE(eventually(hasWatcher));
    auto since = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return registered() > 0; })) << "the item never came back" << lastWords(app);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    EXPECT_LT(seconds, 2.0);
    EXPECT_EQ(registered(), 1);
  }
  EXPECT_EQ(stateRow(), "Running");
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(), 0);
}

// Without a watcher the icon goes to an XEmbed tray, when there is one, until a watcher comes
// back and the item with it; the app lives through both.
TEST_F(TrayProcessTest, APanelAwayLeavesTheIconInAnXEmbedTrayAndTheItemComesBack) {
  XEmbedTray tray(xvfb->display());
  ASSERT_TRUE(tray.running());
  ServiceProcess app(binary, {}, appEnvironment());
  ASSERT_TRUE(eventually([&] { return property("Title").find("Kelo Desk · Running") != std::string::npos; }));
  ::kill(watcher.pid, SIGTERM);
  ::waitpid(watcher.pid, nullptr, 0);
  watcher.pid = -1;
  EXPECT_TRUE(tray.iconDocked()) << lastWords(app);
  watcher.pid = spawn({"status-notifier-watcher"});
  EXPECT_TRUE(eventually([] { return !watcherItems().empty(); })) << "the item never came back" << lastWords(app);
  EXPECT_NE(property("Title").find("Kelo Desk · Running"), std::string::npos);
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(), 0) << lastWords(app);
}

TEST_F(TrayProcessTest, ChineseSessionsReadChineseTexts) {
  ServiceProcess app(binary, {}, appEnvironment({"LANGUAGE=zh_CN", "LANG=zh_CN.UTF-8"}));
  ASSERT_TRUE(eventually([&] { return property("Title").find("Kelo Desk · 运行中") != std::string::npos; }));
  auto rows = labels();
  EXPECT_EQ(rows.back(), "退出 Kelo Desk");
  // Quit from the menu.
  menu("Event", idOf("退出 Kelo Desk") + " clicked '<\"\">' 0");
  EXPECT_EQ(app.wait(), 0);
  EXPECT_EQ(log().back(), "quit");
}

TEST_F(TrayProcessTest, AKilledAppLeavesNoServiceBehind) {
  pid_t child;
  {
    ServiceProcess app(binary, {}, appEnvironment());
    ASSERT_TRUE(logged("service started (pid "));
    child = servicePid(lastStart());
    app.signal(SIGKILL);
    app.wait();
  }
  // The service sees its standard input end when the app's pipe end goes with the app.
  EXPECT_TRUE(eventually([&] { return ::kill(child, 0) != 0; }));
  ServiceProcess next(binary, {}, appEnvironment());
  EXPECT_TRUE(logged("service started (pid ", 2));
  next.signal(SIGTERM);
  EXPECT_EQ(next.wait(), 0);
}

TEST(TrayStartUp, RefusesWhatCannotWork) {
  TempFolder temp{"kelo-tray"};
  std::string base = temp.path.string() + "/";
  std::string home = base + std::string(104 - std::string("/screen.sock").size() - base.size(), 'h');
  {
    ServiceProcess app(binary, {}, {"KELO_HOME=" + home});
    EXPECT_EQ(app.wait(), 1);
  }
  // ServiceProcess keeps the standard error; the message is its last line.
  ServiceProcess app(binary, {"--app"}, {"KELO_HOME=" + home});
  EXPECT_TRUE(app.waitForLine("kelo-desk: the socket path is too long for a unix socket (104 bytes): " + home +
                              "/screen.sock"));
  EXPECT_EQ(app.wait(), 1);

  ServiceProcess headless(binary, {}, {"KELO_HOME=" + temp / "h", "DISPLAY=", "WAYLAND_DISPLAY="});
  EXPECT_EQ(headless.wait(), 1);
  auto messages = headless.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_TRUE(messages.back().starts_with("kelo-desk: no graphical session (")) << messages.back();
  EXPECT_TRUE(messages.back().ends_with("); run the service with --socket PATH")) << messages.back();
}

}  // namespace
}  // namespace kelo
