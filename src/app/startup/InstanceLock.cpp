#include "app/startup/InstanceLock.h"

#include "app/AppError.h"
#include "base/text/Unicode.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace kelo {

std::optional<int32_t> parseLockHolder(std::string_view bytes) {
  std::string text = trimmed(bytes, TrimSet::whiteSpaceAndNewlines);
  std::string_view digits = text;
  // from_chars takes a "-" but not a "+".
  if (digits.starts_with("+")) digits.remove_prefix(1);
  if (digits.empty() || digits.starts_with("+")) return std::nullopt;
  int32_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

InstanceLock::Result InstanceLock::acquire(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw systemError("cannot open " + path, errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
      // The lock holds without the id; a second instance then just cannot name us.
    }
    return {std::unique_ptr<InstanceLock>(new InstanceLock(fd)), std::nullopt};
  }
  int error = errno;
  char bytes[32];
  ssize_t count = ::pread(fd, bytes, sizeof bytes, 0);
  ::close(fd);
  if (error != EWOULDBLOCK) throw systemError("cannot lock " + path, error);
  // trimmed() works on UTF-8; bytes that are not are simply no number.
  return {nullptr, parseLockHolder(std::string_view(bytes, count > 0 ? size_t(count) : 0))};
}

InstanceLock::~InstanceLock() { ::close(fd_); }

}  // namespace kelo
