#include "app/startup/AppPaths.h"

#include "app/AppError.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <vector>

namespace kelo {

std::string standardizedPath(const std::string& path, const std::string& userHome) {
  std::string expanded = path;
  if (expanded == "~" || expanded.starts_with("~/")) expanded = userHome + expanded.substr(1);
  std::vector<std::string> parts;
  std::stringstream stream(expanded);
  for (std::string part; std::getline(stream, part, '/');) {
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  std::string result = expanded.starts_with("/") ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) result += (i ? "/" : "") + parts[i];
  return result.empty() ? expanded : result;
}

std::string userHomeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "/";
}

AppPaths AppPaths::resolve(const Environment& environment, const std::string& userHome) {
  if (std::string home = environmentValue(environment, "KELO_HOME").value_or(""); !home.empty()) {
    std::string standardized = standardizedPath(home, userHome);
    return {standardized, standardized + "/logs"};
  }
  // The XDG base-directory rules: an unset or empty variable means its default.
  std::string data = environmentValue(environment, "XDG_DATA_HOME").value_or("");
  std::string state = environmentValue(environment, "XDG_STATE_HOME").value_or("");
  if (data.empty()) data = userHome + "/.local/share";
  if (state.empty()) state = userHome + "/.local/state";
  return {data + "/KeloDesk", state + "/KeloDesk"};
}

void AppPaths::prepare() const {
  namespace fs = std::filesystem;
  auto create = [](const std::string& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) throw AppError(error.message());
  };
  create(home);
  if (::chmod(home.c_str(), 0700) != 0) throw AppError(std::generic_category().message(errno));
  create(logDirectory);
  std::string socket = socketPath();
  if (socket.size() > maxSocketPathBytes) {
    throw AppError("the socket path is too long for a unix socket (" + std::to_string(socket.size()) +
                   " bytes): " + socket);
  }
}

}  // namespace kelo
