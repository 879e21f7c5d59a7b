#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelo {

// The app's log, shared with the service child as its standard output and error. Opened once
// per start (rotated then when over 10 MiB) and never closed while the app runs.
class LogFile {
 public:
  static constexpr int64_t rotateAbove = 10 * 1024 * 1024;

  explicit LogFile(std::string path);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // One time-stamped line in one write call; to standard error when the file is not open.
  void write(std::string_view message) const;

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }  // -1 when opening failed

  // "<local ISO 8601 time with ms and offset> kelo-desk-app[<pid>]: <message>\n".
  static std::string line(int64_t wallMillis, int pid, std::string_view message);

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace kelo
