#include "app/status/StatusLines.h"

#include "app/Language.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace kelo::StatusLines {

bool anyConnected(const RemoteStatus& remote) {
  if (remote.controller) return true;
  return std::any_of(remote.devices.begin(), remote.devices.end(), [](const auto& device) { return device.connected; });
}

std::string directLine(const RemoteStatus& remote) {
  const std::string& word = remote.directStatus;
  if (word == "mapped") {
    std::string address = remote.directAddress ? " (" + *remote.directAddress + ")" : "";
    return L("Direct from the internet: available", "外网直连：可用") + address;
  }
  if (word == "probing") return L("Direct from the internet: asking the router…", "外网直连：正在询问路由器…");
  if (word == "unsupported") return L("Direct from the internet: the router doesn't support it", "外网直连：路由器不支持");
  if (word == "unreachable") {
    return L("Direct from the internet: unavailable (the network has another router or the provider's NAT in front)",
             "外网直连：不可用（网络前面还有一层路由器或运营商 NAT）");
  }
  if (word == "failed") return L("Direct from the internet: the router refused", "外网直连：路由器拒绝了");
  return L("Direct from the internet: off", "外网直连：关");
}

std::optional<std::string> terminalLine(const RemoteStatus& remote) {
  if (remote.terminals.empty()) return std::nullopt;
  std::set<std::string> distinct(remote.terminals.begin(), remote.terminals.end());
  std::string names;
  for (const std::string& name : distinct) names += (names.empty() ? "" : ", ") + name;
  size_t count = remote.terminals.size();
  if (count == 1) return L("1 terminal open (", "1 个终端开着（") + names + L(")", "）");
  return std::to_string(count) + L(" terminals open (", " 个终端开着（") + names + L(")", "）");
}

const char* icon(const std::optional<ServiceStatus>& status, const std::optional<RemoteStatus>& remote) {
  bool healthy = status && status->ok && status->screenRecording && status->accessibility;
  if (!healthy) return warningIcon;
  if (remote && anyConnected(*remote)) return phoneIcon;
  return displayIcon;
}

std::string stateLine(const ServiceState& state, const std::optional<std::string>& lastExit, double now,
                      const std::optional<ServiceStatus>& status, const std::optional<RemoteStatus>& remote) {
  if (state.kind == ServiceState::Kind::waiting) {
    std::string exit = lastExit ? " (" + *lastExit + ")" : "";
    // Rounded up, and never 0: "restarting in 0 s" would read as a hang.
    int64_t seconds = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(state.until - now)));
    if (Language::chinese()) return "已停止" + exit + " · " + std::to_string(seconds) + " 秒后重启";
    return "Stopped" + exit + " · restarting in " + std::to_string(seconds) + " s";
  }
  if (state.kind == ServiceState::Kind::idle || !status) return L("Starting…", "正在启动…");
  if (remote && remote->controller) {
    return L("Running · ", "运行中 · ") + remote->controller->name + L(" is controlling this computer", " 正在控制这台电脑");
  }
  if (status->automationActive && status->automationLabel) {
    return L("Running · ", "运行中 · ") + *status->automationLabel + L(" is using this computer", " 正在使用这台电脑");
  }
  if (status->automationActive) return L("Running · automation is using this computer", "运行中 · 自动化程序正在使用这台电脑");
  if (!status->ok) return L("Running · no screen: ", "运行中 · 没有屏幕：") + status->error.value_or("?");
  return L("Running", "运行中");
}

}  // namespace kelo::StatusLines
