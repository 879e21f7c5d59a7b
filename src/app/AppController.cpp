#include "app/AppController.h"

#include "app/AppError.h"

#include "app/Language.h"
#include "app/status/StatusLines.h"
#include "server/host/service/ServerIdentity.h"
#include "server/host/state/ScreenPermissions.h"

#include <cctype>
#include <cstring>

namespace kelo {

AppController::AppController(Parts parts, AppPaths paths, std::unique_ptr<LogFile> log,
                             std::unique_ptr<InstanceLock> lock, std::string executable,
                             std::function<Environment()> environment)
    : parts_(parts),
      paths_(std::move(paths)),
      log_(std::move(log)),
      lock_(std::move(lock)),
      supervisor_(parts.loop, parts.children, std::move(executable), paths_.socketPath(), *log_,
                  std::move(environment)),
      monitor_(parts.loop, paths_.socketPath()),
      updater_(parts.loop, parts.updaterDriver),
      self_(std::make_shared<AppController*>(this)) {}

AppController::~AppController() {
  supervisor_.onChange = nullptr;
  monitor_.onUpdate = nullptr;
  monitor_.keepPolling = nullptr;
}

template <class F>
std::function<void()> AppController::weakly(F f) const {
  std::weak_ptr<AppController*> weak = self_;
  return [weak, f] {
    if (auto self = weak.lock()) f(**self);
  };
}

void AppController::finishLaunching() {
  log_->write("Kelo Desk " + ServerIdentity::version() + " (api " + std::to_string(ServerIdentity::api) + ") on " +
              paths_.socketPath());
  launched_ = true;
  updateIcon();
  supervisor_.onChange = weakly([](AppController& app) {
    app.monitor_.refresh();
    app.updateIcon();
  });
  std::weak_ptr<AppController*> weak = self_;
  monitor_.onUpdate = [weak](const std::optional<ServiceStatus>& status) {
    if (auto self = weak.lock()) (*self)->statusChanged(status);
  };
  monitor_.keepPolling = [weak] {
    auto self = weak.lock();
    return self && (*self)->updater_.installPending();
  };
  updater_.wantsStatus = weakly([](AppController& app) { app.monitor_.resume(); });
  supervisor_.start();
  monitor_.start();
  if (parts_.loginItem) parts_.loginItem->registerOnFirstRun(*log_);
  updater_.start(*log_);
}

void AppController::willTerminate() {
  supervisor_.shutdown(3);
  log_->write("quit");
}

void AppController::updateIcon() {
  if (!launched_) return;
  std::string line = StatusLines::stateLine(supervisor_.state(), supervisor_.lastExit(), parts_.loop.now(),
                                            monitor_.latest(), monitor_.remote());
  parts_.item.show(StatusLines::icon(monitor_.latest(), monitor_.remote()), "Kelo Desk · " + line);
  // A panel may read the exported menu without saying it opens it: it is kept current with
  // the title, not only built as it opens.
  parts_.item.setMenu(menuRows());
}

bool AppController::remoteBusy() const {
  if (parts_.windows && parts_.windows->pairingOpen()) return true;
  const auto& remote = monitor_.remote();
  return remote && (remote->pairing || StatusLines::anyConnected(*remote));
}

void AppController::statusChanged(const std::optional<ServiceStatus>& status) {
  bool busy = remoteBusy();
  if (status && supervisor_.state().kind == ServiceState::Kind::running) {
    double uptime = parts_.loop.now() - supervisor_.startedAt();
    if (grantRefresh_.shouldRestart(status->screenRecording, uptime, busy)) {
      supervisor_.restart("Screen Recording is still missing (a new grant shows only in a new process)", false);
    }
  }
  updater_.statusChanged(busy || (status && status->automationActive));
  updateIcon();
}

std::vector<MenuRow> AppController::menuOpens() {
  grantRefresh_.userActed();
  monitor_.refresh();
  return menuRows();
}

std::vector<MenuRow> AppController::menuRows() const {
  std::vector<MenuRow> rows;
  auto separator = [&](const char* id) { rows.push_back({.id = id, .separator = true}); };
  auto build = ServerIdentity::build();
  rows.push_back({.id = "version",
                  .title = "Kelo Desk " + ServerIdentity::version() + (build ? " (" + *build + ")" : ""),
                  .enabled = false});
  rows.push_back({.id = "state",
                  .title = StatusLines::stateLine(supervisor_.state(), supervisor_.lastExit(), parts_.loop.now(),
                                                  monitor_.latest(), monitor_.remote()),
                  .enabled = false});
  separator("separator-top");
  if (const auto& status = monitor_.latest()) {
    auto permission = [&](const char* id, const char* title, bool granted, const char* uri) {
      if (granted) {
        rows.push_back({.id = id, .title = title, .enabled = false, .checked = true});
      } else {
        std::string text = std::string(title) + L(": not allowed — Open Settings…", "：未允许 — 打开设置…");
        std::string target = uri;
        rows.push_back({.id = id, .title = text, .action = weakly([target](AppController& app) {
                          app.openSettings(target);
                        })});
      }
    };
    permission("screen-recording", L("Screen Recording", "屏幕录制"), status->screenRecording,
               ScreenPermissions::screenRecordingSettingsURL);
    permission("accessibility", L("Accessibility", "辅助功能"), status->accessibility,
               ScreenPermissions::accessibilitySettingsURL);
    if (!status->screenRecording || !status->accessibility) {
      rows.push_back({.id = "request-permissions",
                      .title = L("Request Permissions…", "请求权限…"),
                      .action = weakly([](AppController& app) { app.requestPermissions(); })});
    }
    separator("separator-permissions");
  }
  if (const auto& remote = monitor_.remote()) addRemoteRows(rows, *remote);
  if (parts_.loginItem && parts_.loginItem->available()) {
    rows.push_back({.id = "login-item",
                    .title = L("Open at Login", "登录时打开"),
                    .checked = parts_.loginItem->enabled(),
                    .action = weakly([](AppController& app) { app.toggleLoginItem(); })});
  }
  if (updater_.on()) {
    rows.push_back({.id = "check-updates",
                    .title = L("Check for Updates…", "检查更新…"),
                    .action = weakly([](AppController& app) { app.updater_.checkForUpdates(); })});
  }
  rows.push_back({.id = "restart",
                  .title = L("Restart Service", "重启服务"),
                  .action = weakly([](AppController& app) { app.restartService(); })});
  rows.push_back({.id = "show-log",
                  .title = L("Show Log", "显示日志"),
                  .action = weakly([](AppController& app) { app.showLog(); })});
  separator("separator-bottom");
  rows.push_back({.id = "quit",
                  .title = L("Quit Kelo Desk", "退出 Kelo Desk"),
                  .action = weakly([](AppController& app) { app.quit(); })});
  return rows;
}

void AppController::addRemoteRows(std::vector<MenuRow>& rows, const RemoteStatus& remote) const {
  if (remote.controller) {
    rows.push_back({.id = "controller",
                    .title = remote.controller->name + L(" is controlling this computer", " 正在控制这台电脑"),
                    .enabled = false});
    rows.push_back({.id = "take-back",
                    .title = L("Take Back Control", "收回控制权"),
                    .action = weakly([](AppController& app) { app.disconnectRemote(); })});
  }
  if (remote.enabled) {
    rows.push_back({.id = "pair",
                    .title = L("Pair iPhone…", "配对 iPhone…"),
                    .action = weakly([](AppController& app) {
                      if (app.parts_.windows) app.parts_.windows->showPairing();
                    })});
    if (!remote.devices.empty()) {
      MenuRow devices{.id = "devices", .title = L("Paired Devices", "已配对的设备")};
      for (const auto& device : remote.devices) {
        std::string title = device.name + (device.connected ? L(" · connected", " · 已连接") : "");
        std::string remove = L("Remove “", "移除“") + device.name + L("”", "”");
        devices.children.push_back(
            {.id = "device:" + device.id,
             .title = title,
             .children = {{.id = "device-remove:" + device.id,
                           .title = remove,
                           .action = weakly([device](AppController& app) { app.removeDevice(device); })}}});
      }
      rows.push_back(std::move(devices));
    }
    if (remote.inAccount) {
      std::string title = remote.accountName
                              ? L("In ", "已加入 ") + *remote.accountName +
                                    L("’s Kelo Desk Account", " 的 Kelo Desk 账号")
                              : L("In Your Kelo Desk Account", "已加入你的 Kelo Desk 账号");
      rows.push_back({.id = "account",
                      .title = title,
                      .children = {{.id = "leave-account",
                                    .title = L("Leave the Account", "退出账号"),
                                    .action = weakly([](AppController& app) { app.leaveAccount(); })}}});
    } else {
      rows.push_back({.id = "join-account",
                      .title = L("Join a Kelo Desk Account…", "加入 Kelo Desk 账号…"),
                      .action = weakly([](AppController& app) {
                        if (app.parts_.windows) app.parts_.windows->showJoinAccount();
                      })});
    }
    rows.push_back(
        {.id = "direct",
         .title = L("Allow Direct Connections from the Internet", "允许从外网直连"),
         .checked = remote.directEnabled,
         .tooltip = L("Asks your router to forward a port to this computer (UPnP / NAT-PMP), so your iPhone reaches it "
                      "directly from anywhere — faster than through the relay. Every connection is still encrypted "
                      "and needs a paired iPhone.",
                      "请家里的路由器把一个端口转给这台电脑（UPnP / NAT-PMP），iPhone "
                      "在任何网络下都能直接连上，比经中继快。每条连接照样加密，并且只认配对过的 iPhone。"),
         .action = weakly([](AppController& app) { app.toggleDirect(); })});
    if (remote.listening && remote.directEnabled) {
      rows.push_back({.id = "direct-line", .title = StatusLines::directLine(remote), .enabled = false});
    }
    rows.push_back({.id = "terminal",
                    .title = L("Allow Terminals", "允许终端"),
                    .checked = remote.terminalEnabled,
                    .tooltip = L("Paired iPhones may open a terminal (your login shell) on this computer. They can "
                                 "control the screen anyway; turning this off ends the open terminals.",
                                 "配对的 iPhone 可以在这台电脑上开终端（你的登录 shell）。它们本来就能控制屏幕；"
                                 "关掉会结束开着的终端。"),
                    .action = weakly([](AppController& app) { app.toggleTerminal(); })});
    if (auto line = StatusLines::terminalLine(remote)) {
      rows.push_back({.id = "terminal-line", .title = *line, .enabled = false});
      rows.push_back({.id = "end-terminals",
                      .title = L("End All Terminals", "结束所有终端"),
                      .action = weakly([](AppController& app) { app.endTerminals(); })});
    }
  }
  rows.push_back({.id = "remote",
                  .title = L("Allow Remote Access", "允许远程访问"),
                  .checked = remote.enabled,
                  .action = weakly([](AppController& app) { app.toggleRemote(); })});
  rows.push_back({.id = "separator-remote", .separator = true});
}

void AppController::call(const std::string& path, const std::optional<Json>& body, std::string logLine) {
  std::weak_ptr<AppController*> weak = self_;
  RemoteCalls::call(parts_.loop, paths_.socketPath(), "POST", path, body,
                    [weak, logLine](std::optional<RemoteStatus>) {
                      auto self = weak.lock();
                      if (!self) return;
                      if (!logLine.empty()) (*self)->log_->write(logLine);
                      (*self)->monitor_.refresh();
                    });
}

void AppController::toggleRemote() {
  const auto& remote = monitor_.remote();
  bool on = remote ? !remote->enabled : true;
  // Closing the window also stops the pairing, before the listener goes.
  if (!on && parts_.windows && parts_.windows->pairingOpen()) parts_.windows->closePairing();
  call("/remote/enabled", Json{{"enabled", on}}, on ? "remote access on" : "remote access off");
}

void AppController::toggleDirect() {
  const auto& remote = monitor_.remote();
  bool on = remote ? !remote->directEnabled : false;
  call("/remote/direct", Json{{"enabled", on}}, on ? "direct access on" : "direct access off");
}

void AppController::toggleTerminal() {
  const auto& remote = monitor_.remote();
  bool on = remote ? !remote->terminalEnabled : false;
  call("/remote/terminal", Json{{"enabled", on}}, on ? "terminals on" : "terminals off");
}

void AppController::endTerminals() { call("/remote/terminal/end", std::nullopt, "ended all terminals"); }

void AppController::disconnectRemote() { call("/remote/disconnect", std::nullopt, ""); }

void AppController::removeDevice(const RemoteStatus::Device& device) {
  bool remove = parts_.desktop.confirm(
      L("Remove “", "移除“") + device.name + L("”?", "”？"),
      L("It is disconnected at once and has to be paired again to reach this computer.",
        "它会立即断开，要再次配对才能连接这台电脑。"),
      L("Remove", "移除"), L("Cancel", "取消"));
  if (!remove) return;
  call("/remote/devices/remove", Json{{"id", device.id}}, "removed paired device " + device.name);
}

void AppController::leaveAccount() {
  bool leave = parts_.desktop.confirm(
      L("Leave the account?", "退出账号？"),
      L("The account’s other devices can no longer reach this computer. iPhones paired with it stay paired.",
        "账号里的其他设备不能再连这台电脑。和它配对过的 iPhone 照常能连。"),
      L("Leave", "退出"), L("Cancel", "取消"));
  if (!leave) return;
  call("/remote/account/leave", std::nullopt, "left the account");
}

void AppController::openSettings(const std::string& uri) {
  grantRefresh_.userActed();
  parts_.desktop.openURI(uri);
}

void AppController::requestPermissions() {
  grantRefresh_.userActed();
  monitor_.requestPermissions();
}

void AppController::toggleLoginItem() {
  if (!parts_.loginItem) return;
  bool was = parts_.loginItem->available() && parts_.loginItem->enabled();
  try {
    parts_.loginItem->set(!was);
    log_->write(was ? "login item off" : "login item on");
  } catch (const AppError& error) {
    log_->write("login item: " + error.description());
    parts_.desktop.alert(error.description());
  }
}

void AppController::restartService() { supervisor_.restart("asked from the menu", true); }

void AppController::showLog() {
  std::string uri = "file://";
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : log_->path()) {
    if (std::isalnum(c) || std::strchr("/-._~", c)) {
      uri += char(c);
    } else {
      uri += '%';
      uri += hex[c >> 4];
      uri += hex[c & 15];
    }
  }
  parts_.desktop.openURI(uri);
}

void AppController::quit() {
  willTerminate();
  parts_.desktop.quit();
}

}  // namespace kelo
