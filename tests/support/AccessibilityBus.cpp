#include "AccessibilityBus.h"
#include "GroupChild.h"
#include "TimeScale.h"

#include <gio/gio.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace kelo {

namespace {

const char* const daemonProgram = "/usr/bin/dbus-daemon";
const char* const launcherProgram = "/usr/libexec/at-spi-bus-launcher";

// One line from `fd`, waiting at most `limit`.
std::string line(int fd, std::chrono::milliseconds limit) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(left.count())) <= 0) break;
    char c;
    if (::read(fd, &c, 1) != 1 || c == '\n') break;
    out += c;
  }
  return out;
}

bool nameOwned(const std::string& address, const char* name) {
  GError* error = nullptr;
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return owned;
}

}  // namespace

bool waitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  limit = testing::scaled(limit);
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string AccessibilityBus::missing() {
  if (::access(daemonProgram, X_OK) != 0) return "dbus-daemon is not installed";
  if (::access(launcherProgram, X_OK) != 0) return "at-spi-bus-launcher (at-spi2-core) is not installed";
  return "";
}

AccessibilityBus::AccessibilityBus(const std::string& display) {
  const std::string config = folder_ / "session.conf";
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:dir="
                        << folder_.path.string()
                        << "</listen><auth>EXTERNAL</auth>"
                           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + folder_.path.string()};
  session_ = spawnInGroup({daemonProgram, "--config-file=" + config, "--nofork", "--nopidfile", "--print-address=1"},
                          env, fds[1]);
  ::close(fds[1]);
  address_ = line(fds[0], testing::scaled(std::chrono::seconds(10)));
  ::close(fds[0]);
  if (session_ <= 0 || address_.empty()) {
    endGroup(session_);
    throw std::runtime_error("the session bus did not start");
  }
  launcher_ = spawnInGroup({launcherProgram, "--launch-immediately"},
                           {"PATH=/usr/bin:/bin", "HOME=" + folder_.path.string(),
                            "XDG_CONFIG_HOME=" + (folder_ / "config"), "XDG_RUNTIME_DIR=" + folder_.path.string(),
                            "GSETTINGS_BACKEND=memory", "DISPLAY=" + display, "DBUS_SESSION_BUS_ADDRESS=" + address_});
  if (launcher_ <= 0 || !waitFor([&] { return nameOwned(address_, "org.a11y.Bus"); })) {
    endGroup(launcher_);
    endGroup(session_);
    throw std::runtime_error("the accessibility bus did not start");
  }
}

AccessibilityBus::~AccessibilityBus() {
  endGroup(launcher_);
  endGroup(session_);
}

AXFixtureApp::AXFixtureApp(const std::string& program, const std::string& display, const std::string& sessionAddress,
                           const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = spawnInGroup(argv,
                      {"PATH=/usr/bin:/bin", "DISPLAY=" + display, "DBUS_SESSION_BUS_ADDRESS=" + sessionAddress,
                       "GSETTINGS_BACKEND=memory", "NO_AT_BRIDGE=0", "GTK_THEME=Adwaita"},
                      fds[1]);
  ::close(fds[1]);
  // A safety net only: the wait ends with the "ready" line, which a GTK start on a loaded
  // machine has been seen to take more than 10 s to write.
  std::string said = pid_ > 0 ? line(fds[0], testing::scaled(std::chrono::seconds(30))) : "";
  ::close(fds[0]);
  if (said != "ready") {
    endGroup(pid_);
    throw std::runtime_error("the fixture window did not come up");
  }
}

AXFixtureApp::~AXFixtureApp() { endGroup(pid_); }

void AXFixtureApp::pause() { ::kill(pid_, SIGSTOP); }
void AXFixtureApp::resume() { ::kill(pid_, SIGCONT); }

}  // namespace kelo
