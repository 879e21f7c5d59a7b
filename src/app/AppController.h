#pragma once

#include "app/startup/AppPaths.h"
#include "app/AppViews.h"
#include "app/startup/InstanceLock.h"
#include "app/startup/LogFile.h"
#include "app/startup/LoginItem.h"
#include "app/supervisor/ServicePolicies.h"
#include "app/supervisor/ServiceSupervisor.h"
#include "app/status/StatusMonitor.h"
#include "app/supervisor/Updater.h"

#include <memory>

namespace kelo {

// The tray app's delegate: owns the supervisor and the monitor, keeps the status item's icon,
// title and menu in step with them, builds the menu afresh each time it opens and turns its
// choices into service requests. Main thread only.
class AppController {
 public:
  struct Parts {
    MainLoop& loop;
    ChildProcesses& children;
    StatusItemView& item;
    AppDesktop& desktop;
    AppWindows* windows = nullptr;  // absent: no pairing or join window
    const LoginItem* loginItem = nullptr;  // absent: not installed, no "Open at Login"
    UpdaterDriver* updaterDriver = nullptr;  // absent: updates off
  };

  AppController(Parts parts, AppPaths paths, std::unique_ptr<LogFile> log, std::unique_ptr<InstanceLock> lock,
                std::string executable, std::function<Environment()> environment = processEnvironment);
  ~AppController();

  void finishLaunching();
  // The menu as it opens: asks for a fresh status and shows what is known now.
  std::vector<MenuRow> menuOpens();
  // Stops the service (at most 3 s) and logs "quit".
  void willTerminate();

  std::vector<MenuRow> menuRows() const;
  void updateIcon();
  void statusChanged(const std::optional<ServiceStatus>& status);

  // Menu actions.
  void toggleRemote();
  void toggleDirect();
  void toggleTerminal();
  void endTerminals();
  void disconnectRemote();
  void removeDevice(const RemoteStatus::Device& device);
  void leaveAccount();
  void openSettings(const std::string& uri);
  void requestPermissions();
  void restartService();
  void toggleLoginItem();
  void showLog();
  void quit();

  ServiceSupervisor& supervisor() { return supervisor_; }
  StatusMonitor& monitor() { return monitor_; }
  Updater& updater() { return updater_; }
  const GrantRefresh& grantRefresh() const { return grantRefresh_; }
  const LogFile& log() const { return *log_; }
  const AppPaths& paths() const { return paths_; }

 private:
  void call(const std::string& path, const std::optional<Json>& body, std::string logLine);
  void addRemoteRows(std::vector<MenuRow>& rows, const RemoteStatus& remote) const;
  bool remoteBusy() const;
  template <class F>
  std::function<void()> weakly(F f) const;

  Parts parts_;
  AppPaths paths_;
  std::unique_ptr<LogFile> log_;
  std::unique_ptr<InstanceLock> lock_;
  GrantRefresh grantRefresh_;
  ServiceSupervisor supervisor_;
  StatusMonitor monitor_;
  Updater updater_;
  bool launched_ = false;
  std::shared_ptr<AppController*> self_;
};

}  // namespace kelo
