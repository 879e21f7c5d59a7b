#include "base/system/HostName.h"

#include "base/system/PrivateFile.h"

#include <unistd.h>

#include <climits>
#include <sstream>

namespace kelo {
namespace {

std::string trimmed(const std::string& text) {
  size_t b = text.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = text.find_last_not_of(" \t\r");
  return text.substr(b, e - b + 1);
}

std::string unquote(const std::string& value) {
  std::string out;
  char quote = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0; else out += c;
    } else if (c == '\\' && i + 1 < value.size()) {
      out += value[++i];
    } else if (quote == '"') {
      if (c == '"') quote = 0; else out += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string prettyHostName(const std::string& machineInfo) {
  std::istringstream lines(machineInfo);
  std::string line, value;
  const std::string key = "PRETTY_HOSTNAME=";
  while (std::getline(lines, line)) {
    line = trimmed(line);
    if (line.compare(0, key.size(), key) == 0) value = unquote(line.substr(key.size()));
  }
  return value;
}

std::string localHostName(const std::string& machineInfoPath) {
  try {
    std::string pretty = trimmed(prettyHostName(readFile(machineInfoPath)));
    if (!pretty.empty()) return pretty;
  } catch (const std::exception&) {
    // No machine-info file is the common case on a plain install.
  }
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') return name;
  return "localhost";
}

}  // namespace kelo
