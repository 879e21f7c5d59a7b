#include "base/system/PrivateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace kelo {

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path);
}

std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Reads `fd` to its end, or until more than `limit` bytes came (`over` is then set). False
// with errno set when a read fails.
bool readAll(int fd, size_t limit, std::string& out, bool& over) {
  char buffer[65536];
  over = false;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buffer, static_cast<size_t>(n));
    if (out.size() > limit) {
      over = true;
      return true;
    }
  }
}

std::string sizeText(size_t bytes) {
  return bytes % (1024 * 1024) == 0 ? std::to_string(bytes / (1024 * 1024)) + " MiB" : std::to_string(bytes) + " bytes";
}

struct Descriptor {
  int fd;
  ~Descriptor() { ::close(fd); }
};

}  // namespace

void writePrivateFileAtomically(const std::string& path, std::string_view bytes) {
  std::string temp = path + ".tmp";
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) fail("unlink", temp);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fail("create", temp);
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      errno = saved;
      fail("write", temp);
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int saved = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    errno = saved;
    fail("fsync", temp);
  }
  ::close(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    fail("rename", temp);
  }
  int dir = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

PrivateFileError::PrivateFileError(Kind kind, const std::string& path, std::string reason)
    : std::runtime_error(path + ": " + reason), kind_(kind), reason_(std::move(reason)) {}

std::string readPrivateFile(const std::string& path, size_t limit) {
  using Kind = PrivateFileError::Kind;
  // Non-blocking, so that opening a FIFO with no writer returns at once instead of waiting
  // for one; the descriptor is refused below before any read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    if (error == ENOENT) throw PrivateFileError(Kind::missing, path, std::strerror(error));
    if (error == ELOOP) throw PrivateFileError(Kind::refused, path, "a symbolic link, not followed");
    throw PrivateFileError(Kind::failed, path, std::strerror(error));
  }
  Descriptor held{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw PrivateFileError(Kind::failed, path, std::strerror(errno));
  if (!S_ISREG(info.st_mode)) throw PrivateFileError(Kind::refused, path, "not a regular file");
  if (info.st_uid != ::geteuid()) throw PrivateFileError(Kind::refused, path, "not owned by this user");
  std::string tooLarge = "larger than " + sizeText(limit);
  if (static_cast<uintmax_t>(info.st_size) > limit) throw PrivateFileError(Kind::refused, path, tooLarge);
  std::string out;
  out.reserve(static_cast<size_t>(info.st_size));
  bool over = false;
  if (!readAll(fd, limit, out, over)) throw PrivateFileError(Kind::failed, path, std::strerror(errno));
  // It grew while it was read.
  if (over) throw PrivateFileError(Kind::refused, path, tooLarge);
  return out;
}

std::string readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("open", path);
  Descriptor held{fd};
  std::string out;
  bool over = false;
  if (!readAll(fd, SIZE_MAX, out, over)) fail("read", path);
  return out;
}

}  // namespace kelo
