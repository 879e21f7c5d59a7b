#include "app/AppController.h"
#include "app/AppError.h"
#include "app/gtk/TrayApp.h"
#include "app/windows/JoinAccountWindow.h"
#include "app/windows/PairingWindow.h"
#include "app/Language.h"
#include "app/gtk/GLibMainLoop.h"
#include "app/gtk/GtkDesktop.h"
#include "app/gtk/GtkJoinView.h"
#include "app/gtk/GtkPairingView.h"
#include "app/gtk/IndicatorItem.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

namespace kelo::KeloApp {
namespace {

std::string ownExecutable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : path.string();
}

// Installed beside the program in ../share; a build tree uses the source's.
std::string iconFolder(const std::string& executable) {
  namespace fs = std::filesystem;
  fs::path installed = fs::path(executable).parent_path().parent_path() / "share/kelo-desk/icons";
  std::error_code error;
  if (fs::exists(installed / "kelo-display.svg", error)) return installed.string();
  return KELO_SOURCE_ICONS;
}

std::vector<std::string> sessionLanguages() {
  const gchar* const* names = g_get_language_names();
  // "C" is GLib's way of saying no language was chosen.
  if (!names || !names[0] || std::string(names[0]) == "C") return {};
  return {names[0]};
}

// The windows the menu opens.
class TrayWindows final : public AppWindows {
 public:
  TrayWindows(PairingWindow& pairing, JoinAccountWindow& join) : pairing_(pairing), join_(join) {}
  void showPairing() override { pairing_.show(); }
  void showJoinAccount() override { join_.show(); }
  bool pairingOpen() const override { return pairing_.isOpen(); }
  void closePairing() override { pairing_.close(); }

 private:
  PairingWindow& pairing_;
  JoinAccountWindow& join_;
};

}  // namespace

void runTray() {
  AppPaths paths = AppPaths::resolve(processEnvironment(), userHomeFolder());
  try {
    paths.prepare();
  } catch (const std::exception& error) {
    std::cerr << "kelo-desk: " << error.what() << "\n";
    std::exit(1);
  }
  auto log = std::make_unique<LogFile>(paths.logPath());
  InstanceLock::Result held;
  try {
    held = InstanceLock::acquire(paths.lockPath());
  } catch (const AppError& error) {
    log->write(error.description());
    std::exit(1);
  }
  if (!held.lock) {
    std::string holder = held.holder ? " (pid " + std::to_string(*held.holder) + ")" : "";
    log->write("Kelo Desk already runs for " + paths.home + holder + "; exiting");
    std::exit(0);
  }
  GError* displayError = nullptr;
  if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &displayError)) {
    std::string reason = displayError && displayError->message ? displayError->message : "cannot open display";
    std::cerr << "kelo-desk: no graphical session (" << reason << "); run the service with --socket PATH\n";
    std::exit(1);
  }
  Language::setPreferred(sessionLanguages());
  std::string executable = ownExecutable();

  static GLibMainLoop loop;
  static SpawnedChildren children;
  static GtkDesktop desktop;
  static AppController* controller = nullptr;
  static IndicatorItem item(iconFolder(executable), [] {
    return controller ? controller->menuOpens() : std::vector<MenuRow>{};
  });
  static std::unique_ptr<PairingWindow> pairing;
  static std::unique_ptr<TrayWindows> windows;
  pairing = std::make_unique<PairingWindow>(
      loop, paths.socketPath(), [] { return Clock::real().wallMillis(); },
      [] { return controller ? controller->monitor().remote() : std::nullopt; });
  static GtkPairingView pairingView(*pairing);
  pairing->attach(&pairingView);
  static JoinAccountWindow join(loop, paths.socketPath(), [] { return Clock::real().wallMillis(); });
  static GtkJoinView joinView(join);
  join.attach(&joinView);
  join.onClose = [] { controller->monitor().refresh(); };
  windows = std::make_unique<TrayWindows>(*pairing, join);
  static LoginItem loginItem(processEnvironment(), userHomeFolder(), executable);
  controller = new AppController({loop, children, item, desktop, windows.get(), &loginItem}, paths, std::move(log),
                                 std::move(held.lock), executable);
  pairing->onClose = [] { controller->monitor().refresh(); };

  // SIGTERM takes the ordinary quit path on the main loop, never in signal context.
  g_unix_signal_add(SIGTERM, +[](gpointer) -> gboolean {
    controller->quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  controller->finishLaunching();
  gtk_main();
  std::_Exit(0);
}

}  // namespace kelo::KeloApp
