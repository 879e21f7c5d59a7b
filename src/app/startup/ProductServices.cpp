#include "app/startup/ProductServices.h"

#include <cstdlib>

namespace kelo::ProductServices {

Table environmentFor(const Settings& settings) {
  auto row = [](std::initializer_list<const std::string*> needed, std::string value) {
    for (const std::string* setting : needed) {
      if (setting->empty()) return std::string();
    }
    return value;
  };
  const Settings& s = settings;
  return {
      {"KELO_LINK_RELAYS",
       row({&s.relayHost, &s.relayToken}, "https://" + s.relayHost + "/?token=" + s.relayToken)},
      {"KELO_LINK_STUN", row({&s.relayHost}, s.relayHost + ":3478")},
      {"KELO_SIGNAL_URL", row({&s.signalHost}, "wss://" + s.signalHost)},
      {"KELO_WEBAPP_URL", row({&s.webAppHost}, "https://" + s.webAppHost + "/app/")},
  };
}

const Table& environment() {
  static const Table table = environmentFor({KELO_RELAY_HOST, KELO_RELAY_TOKEN, KELO_SIGNAL_HOST, KELO_WEBAPP_HOST});
  return table;
}

void apply(const Table& table) {
  for (const auto& [name, value] : table) {
    if (value.empty()) continue;
    ::setenv(name.c_str(), value.c_str(), /*overwrite=*/0);
  }
}

void apply() { apply(environment()); }

std::optional<std::string> account(const Environment& environment, const std::string& accountHost) {
  if (auto url = environmentValue(environment, "KELO_ACCOUNT_URL")) return url;
  if (accountHost.empty()) return std::nullopt;
  return "https://" + accountHost;
}

std::optional<std::string> account() { return account(processEnvironment(), KELO_ACCOUNT_HOST); }

std::string builtIn(const std::string& name) {
  if (name == "KELO_ACCOUNT_URL") return account(Environment(), KELO_ACCOUNT_HOST).value_or("");
  for (const auto& [row, value] : environment()) {
    if (row == name) return value;
  }
  return "";
}

std::optional<std::string> joinLink(const std::string& code, const Environment& environment, const Table& table) {
  std::optional<std::string> base;
  if (auto url = environmentValue(environment, "KELO_WEBAPP_URL")) {
    base = url;
  } else {
    for (const auto& [name, value] : table) {
      if (name == "KELO_WEBAPP_URL" && !value.empty()) base = value;
    }
  }
  if (!base) return std::nullopt;
  if (!base->ends_with("/")) *base += "/";
  std::string compact;
  for (char c : code) {
    if (c != '-') compact += c;
  }
  return *base + "join#" + compact;
}

std::string joinPageAddress() {
  std::string host = KELO_WEBAPP_HOST;
  if (host.empty()) {
    if (auto found = environmentValue("KELO_WEBAPP_URL")) {
      std::string url = *found;
      size_t start = url.find("://");
      start = start == std::string::npos ? 0 : start + 3;
      host = url.substr(start, url.find('/', start) - start);
    }
  }
  return host + "/app/join";
}

std::optional<std::string> joinLink(const std::string& code) {
  return joinLink(code, processEnvironment(), environment());
}

}  // namespace kelo::ProductServices
