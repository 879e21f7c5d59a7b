#include "app/startup/LoginItem.h"

#include "app/AppError.h"
#include "app/status/ServiceStatus.h"
#include "base/text/Json.h"
#include "base/system/PrivateFile.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace kelo {
namespace fs = std::filesystem;

std::string desktopExecArgument(const std::string& argument) {
  static const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
  bool quote = argument.empty() || argument.find_first_of(reserved) != std::string::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : argument) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  if (quote) out += '"';
  // The Exec value is itself a string value, whose own escapes come on top.
  std::string escaped;
  for (char c : out) {
    if (c == '\\') escaped += "\\\\";
    else if (c == '\n') escaped += "\\n";
    else if (c == '%') escaped += "%%";
    else escaped += c;
  }
  return escaped;
}

LoginItem::LoginItem(Environment environment, std::string userHome, std::string executable)
    : environment_(std::move(environment)), userHome_(std::move(userHome)), executable_(std::move(executable)) {}

std::string LoginItem::configHome() const {
  std::string configured = environmentValue(environment_, "XDG_CONFIG_HOME").value_or("");
  if (!configured.empty()) return configured;
  return userHome_ + "/.config";
}

std::string LoginItem::entryPath() const { return configHome() + "/autostart/kelo-desk.desktop"; }
std::string LoginItem::defaultsPath() const { return configHome() + "/KeloDesk/defaults.json"; }

bool LoginItem::available() const {
  std::vector<std::string> folders;
  std::string dataHome = environmentValue(environment_, "XDG_DATA_HOME").value_or("");
  folders.push_back(dataHome.empty() ? userHome_ + "/.local/share" : dataHome);
  std::string dataDirs = environmentValue(environment_, "XDG_DATA_DIRS").value_or("");
  if (dataDirs.empty()) dataDirs = "/usr/local/share:/usr/share";
  std::stringstream stream(dataDirs);
  for (std::string folder; std::getline(stream, folder, ':');) {
    if (!folder.empty()) folders.push_back(folder);
  }
  std::error_code error;
  for (const std::string& folder : folders) {
    if (fs::exists(folder + "/applications/kelo-desk.desktop", error)) return true;
  }
  return false;
}

bool LoginItem::installedLocation() const {
  std::string folder = fs::path(executable_).parent_path().string();
  return folder == "/usr/bin" || folder == "/usr/local/bin" || folder == userHome_ + "/.local/bin" ||
         executable_.starts_with("/opt/");
}

bool LoginItem::enabled() const {
  std::ifstream in(entryPath());
  if (!in) return false;
  bool inEntry = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("[")) inEntry = line == "[Desktop Entry]";
    else if (inEntry && line == "Hidden=true") return false;
  }
  return true;
}

std::string LoginItem::entry() const {
  return "[Desktop Entry]\nType=Application\nName=Kelo Desk\nComment=See and control this computer from a phone\n"
         "Exec=" + desktopExecArgument(executable_) + " --app\nIcon=kelo-display\nTerminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

void LoginItem::set(bool on) const {
  std::error_code error;
  if (on) {
    fs::create_directories(fs::path(entryPath()).parent_path(), error);
    if (error) throw AppError(error.message());
    try {
      writePrivateFileAtomically(entryPath(), entry());
    } catch (const std::exception& failure) {
      throw AppError(failure.what());
    }
    return;
  }
  fs::remove(entryPath(), error);
  if (error) throw AppError(error.message());
}

void LoginItem::registerOnFirstRun(const LogFile& log) const {
  if (!available()) return;
  Json defaults;
  try {
    defaults = parseJson(readPrivateFile(defaultsPath()));
  } catch (const std::exception&) {
  }
  if (defaults.is_discarded() || !defaults.is_object()) defaults = Json::object();
  if (JsonRead::boolean(defaults, "LoginItemOffered") == true) return;
  if (!installedLocation()) return;
  // Set before registering: a registration that fails is not tried again on later starts.
  defaults["LoginItemOffered"] = true;
  try {
    std::error_code error;
    fs::create_directories(fs::path(defaultsPath()).parent_path(), error);
    writePrivateFileAtomically(defaultsPath(), JsonWriter::pretty(defaults));
  } catch (const std::exception&) {
  }
  try {
    set(true);
    log.write("registered as a login item");
  } catch (const AppError& error) {
    log.write("cannot register as a login item: " + error.description());
  }
}

}  // namespace kelo
