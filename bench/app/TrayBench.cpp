// The tray app's main loop under load: a 10 ms timer's lateness while the service hangs and
// the menu is rebuilt every 100 ms, beside the same timer next to a bare indicator whose menu
// is set once; then the CPU of each idle for a few seconds. Runs on its own Xvfb and session
// bus.
#include "app/AppController.h"
#include "app/gtk/GLibMainLoop.h"
#include "app/gtk/IndicatorItem.h"

#include "support/ScriptedUnixService.h"
#include "support/TempFolder.h"
#include "support/XvfbServer.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <signal.h>
#include <spawn.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

extern char** environ;

namespace {

using namespace kelo;

class StillChildren final : public ChildProcesses {
 public:
  pid_t launch(const ChildSpec&, ExitHandler) override { return 4242; }
  void signal(pid_t, int) override {}
  bool running(pid_t) override { return true; }
  bool waitForExit(pid_t, double) override { return true; }
};

struct NoDesktop final : AppDesktop {
  bool confirm(const std::string&, const std::string&, const std::string&, const std::string&) override { return false; }
  void alert(const std::string&) override {}
  void openURI(const std::string&) override {}
  void quit() override {}
};

// The process's own CPU time from the scheduler's accounting, finer than getrusage's ticks.
double cpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Runs the default context for `seconds`, with a 10 ms timer whose lateness is collected, and
// `every100ms` called on its own 100 ms timer when given.
std::vector<double> runFor(double seconds, const std::function<void()>& every100ms) {
  struct State {
    std::vector<double> late;
    gint64 due;
  } state{{}, g_get_monotonic_time() + 10'000};
  guint tick = g_timeout_add(10, +[](gpointer data) -> gboolean {
    auto* s = static_cast<State*>(data);
    gint64 now = g_get_monotonic_time();
    s->late.push_back(std::max<gint64>(0, now - s->due) / 1000.0);
    s->due = now + 10'000;
    return G_SOURCE_CONTINUE;
  }, &state);
  std::function<void()> work = every100ms;
  guint rebuild = 0;
  if (work) {
    rebuild = g_timeout_add(100, +[](gpointer data) -> gboolean {
      (*static_cast<std::function<void()>*>(data))();
      return G_SOURCE_CONTINUE;
    }, &work);
  }
  gint64 end = g_get_monotonic_time() + gint64(seconds * 1e6);
  while (g_get_monotonic_time() < end) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  if (rebuild) g_source_remove(rebuild);
  return state.late;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

}  // namespace

int main() {
  if (!XvfbServer::installed()) {
    std::puts("skipped: Xvfb is not installed");
    return 0;
  }
  TempFolder temp("kelo-bench-app");
  XvfbServer xvfb(1024, 768);
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  // No accessibility bus: it would be activated on the private bus and outlive the run.
  ::setenv("NO_AT_BRIDGE", "1", 1);
  // A private session bus, so the item exports its menu as it does in a session.
  int address[2];
  if (::pipe(address) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, address[1], STDOUT_FILENO);
  std::string listen = "--address=unix:path=" + temp / "bus";
  const char* argv[] = {"dbus-daemon", "--session", "--nofork", listen.c_str(), "--print-address", nullptr};
  pid_t bus = -1;
  ::posix_spawnp(&bus, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ);
  ::close(address[1]);
  char text[512];
  ssize_t count = ::read(address[0], text, sizeof text);
  ::close(address[0]);
  if (count > 0) {
    std::string value(text, size_t(count));
    value.erase(value.find_last_not_of('\n') + 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", value.c_str(), 1);
  }
  if (!gtk_init_check(nullptr, nullptr)) return 1;

  GLibMainLoop loop;
  AppPaths paths{temp.path.string(), temp.path.string()};
  StillChildren children;
  NoDesktop desktop;
  AppController* controller = nullptr;
  IndicatorItem item(KELO_SOURCE_DIR "/data/icons", [&] { return controller->menuOpens(); });
  {
    ScriptedUnixService service(paths.socketPath());
    service.hang("GET /status");
    controller = new AppController({loop, children, item, desktop, nullptr, nullptr}, paths,
                                   std::make_unique<LogFile>(paths.logPath()), nullptr, "/x",
                                   [] { return Environment{}; });
    controller->finishLaunching();

    // The bare indicator with the same rows, set once.
    AppIndicator* bare = app_indicator_new("kelo_bench_bare", "kelo-display", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    GtkWidget* menu = gtk_menu_new();
    for (const MenuRow& row : controller->menuRows()) {
      GtkWidget* entry = row.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(row.title.c_str());
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
      gtk_widget_show(entry);
    }
    app_indicator_set_menu(bare, GTK_MENU(menu));
    app_indicator_set_status(bare, APP_INDICATOR_STATUS_ACTIVE);

    std::vector<double> baseline = runFor(3, nullptr);
    std::vector<double> loaded = runFor(3, [&] { item.setMenu(controller->menuOpens()); });
    std::printf("10 ms timer lateness, service hanging, menu rebuilt every 100 ms: p50 %.2f ms, p99 %.2f ms, "
                "max %.2f ms (%zu ticks)\n",
                percentile(loaded, 0.5), percentile(loaded, 0.99), percentile(loaded, 1.0), loaded.size());
    std::printf("same timer beside the bare indicator:                           p50 %.2f ms, p99 %.2f ms, "
                "max %.2f ms; p99 ratio %.2f\n",
                percentile(baseline, 0.5), percentile(baseline, 0.99), percentile(baseline, 1.0),
                percentile(loaded, 0.99) / std::max(0.01, percentile(baseline, 0.99)));
    g_object_unref(bare);
  }
  {
    // Idle: the app beside a service that answers and holds its event feed open, then a loop
    // that only holds the bare item. The app polls until the feed is held, then sleeps.
    ScriptedUnixService service(paths.socketPath());
    service.json("GET /status", 200, R"({"ok":true,"screenRecording":true,"accessibility":true})");
    service.stream("GET /events");
    auto idle = [](double seconds) {
      double start = cpuSeconds();
      gint64 end = g_get_monotonic_time() + gint64(seconds * 1e6);
      guint stop = g_timeout_add(guint(seconds * 1000), +[](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
      (void)stop;
      while (g_get_monotonic_time() < end) g_main_context_iteration(nullptr, TRUE);
      return cpuSeconds() - start;
    };
    controller->monitor().refresh();
    for (int second = 0; second < 20 && (!controller->monitor().quiet() || controller->monitor().polling() ||
                                       controller->monitor().inFlight()); ++second) {
      idle(1);
    }
    if (!controller->monitor().quiet()) std::puts("the app still polls: its event feed is not held");
    double app = idle(10);
    delete controller;
    controller = nullptr;
    double bare = idle(10);
    std::printf("idle CPU over 10 s: app %.1f ms, bare loop with the indicator %.1f ms, ratio %.2f\n", app * 1000,
                bare * 1000, app / std::max(bare, 1e-4));
  }
  ::kill(bus, SIGTERM);
  ::waitpid(bus, nullptr, 0);
  return 0;
}
