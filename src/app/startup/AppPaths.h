#pragma once

#include "base/system/Environment.h"

#include <string>

namespace kelo {

// The app's home folder (socket, lock, remote state) and its log folder.
struct AppPaths {
  std::string home;
  std::string logDirectory;

  // A sockaddr_un path holds 104 bytes with its terminating zero on the platforms the
  // service runs on; the service keeps to the same bound.
  static constexpr size_t maxSocketPathBytes = 103;

  std::string socketPath() const { return home + "/screen.sock"; }
  std::string lockPath() const { return home + "/app.lock"; }
  std::string logPath() const { return logDirectory + "/kelo-desk.log"; }

  // A non-empty KELO_HOME (standardised) with its "logs" subfolder; otherwise the XDG data
  // and state folders' "KeloDesk".
  static AppPaths resolve(const Environment& environment, const std::string& userHome);

  // Creates both folders (home 0700, tightened when it exists) and checks the socket path's
  // length. Throws AppError.
  void prepare() const;

  bool operator==(const AppPaths&) const = default;
};

// A leading "~" expanded to `userHome`, empty and "." components dropped.
std::string standardizedPath(const std::string& path, const std::string& userHome);

// The user's home folder: HOME, else the password database's entry.
std::string userHomeFolder();

}  // namespace kelo
