#pragma once

#include "app/startup/LogFile.h"
#include "base/system/Environment.h"

#include <string>

namespace kelo {

// Starting the app at login through the desktop's autostart folder: the entry
// ${XDG_CONFIG_HOME:-~/.config}/autostart/kelo-desk.desktop runs "<exe> --app". Offered once,
// on the first run of an installed program; "LoginItemOffered" lives in
// ${XDG_CONFIG_HOME:-~/.config}/KeloDesk/defaults.json.
class LoginItem {
 public:
  LoginItem(Environment environment, std::string userHome, std::string executable);

  // Installed: kelo-desk.desktop is in one of the XDG data folders' "applications".
  bool available() const;
  // The program runs from /usr/bin, /usr/local/bin, /opt/… or ~/.local/bin.
  bool installedLocation() const;
  // The entry exists and is not Hidden=true.
  bool enabled() const;
  // Writes or removes the entry. Throws AppError.
  void set(bool on) const;
  void registerOnFirstRun(const LogFile& log) const;

  std::string entryPath() const;
  std::string defaultsPath() const;
  // The entry's text.
  std::string entry() const;

 private:
  std::string configHome() const;

  Environment environment_;
  std::string userHome_;
  std::string executable_;
};

// One argument of an Exec line, quoted by the desktop-entry rules when it needs it, and
// escaped again as a desktop-entry string.
std::string desktopExecArgument(const std::string& argument);

}  // namespace kelo
