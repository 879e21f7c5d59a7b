#include "app/startup/LogFile.h"

#include "base/async/Clock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace kelo {

LogFile::LogFile(std::string path) : path_(std::move(path)) {
  struct stat info;
  if (::stat(path_.c_str(), &info) == 0 && info.st_size > rotateAbove) {
    std::rename(path_.c_str(), (path_ + ".1").c_str());
  }
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string LogFile::line(int64_t wallMillis, int pid, std::string_view message) {
  time_t seconds = time_t(wallMillis / 1000);
  int millis = int(wallMillis % 1000);
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  struct tm local;
  ::localtime_r(&seconds, &local);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  char zone[32] = "Z";
  if (long offset = local.tm_gmtoff; offset != 0) {
    long minutes = (offset < 0 ? -offset : offset) / 60;
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  char head[128];
  std::snprintf(head, sizeof head, "%s.%03d%s kelo-desk-app[%d]: ", stamp, millis, zone, pid);
  std::string result = head;
  result += message;
  result += '\n';
  return result;
}

void LogFile::write(std::string_view message) const {
  std::string text = line(Clock::real().wallMillis(), ::getpid(), message);
  ssize_t ignored = ::write(fd_ >= 0 ? fd_ : STDERR_FILENO, text.data(), text.size());
  (void)ignored;
}

}  // namespace kelo
