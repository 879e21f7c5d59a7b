#include "PlantedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace kelo {
namespace {

void write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

std::vector<Planted> allPlanted() {
  return {Planted::fifo, Planted::linkOutside, Planted::linkRootOnly, Planted::directory,
          Planted::device, Planted::junk, Planted::truncated, Planted::empty};
}

const char* plantedName(Planted kind) {
  switch (kind) {
    case Planted::fifo: return "FIFO";
    case Planted::linkOutside: return "link to a file elsewhere";
    case Planted::linkRootOnly: return "link to a root-only file";
    case Planted::directory: return "directory";
    case Planted::device: return "device node";
    case Planted::junk: return "256 MiB of junk";
    case Planted::truncated: return "truncated";
    case Planted::empty: return "empty";
  }
  return "?";
}

bool isReadable(Planted kind) { return kind == Planted::truncated || kind == Planted::empty; }

std::optional<std::string> plant(Planted kind, const std::string& path, const std::string& good,
                                 const std::string& outside) {
  auto failed = [](const char* what) { return std::string(what) + ": " + std::strerror(errno); };
  switch (kind) {
    case Planted::fifo:
      if (::mkfifo(path.c_str(), 0600) != 0) return failed("mkfifo");
      break;
    case Planted::linkOutside:
      write(outside, good);
      if (::symlink(outside.c_str(), path.c_str()) != 0) return failed("symlink");
      break;
    case Planted::linkRootOnly:
      if (::access("/etc/shadow", F_OK) != 0) return std::string("no /etc/shadow here");
      if (::symlink("/etc/shadow", path.c_str()) != 0) return failed("symlink");
      break;
    case Planted::directory:
      if (::mkdir(path.c_str(), 0700) != 0) return failed("mkdir");
      break;
    case Planted::device:
      // The numbers of /dev/zero; making a node needs the right to (root, CAP_MKNOD).
      if (::mknod(path.c_str(), S_IFCHR | 0600, ::makedev(1, 5)) != 0) return failed("mknod");
      break;
    case Planted::junk: {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) return failed("open");
      int made = ::ftruncate(fd, off_t(256) << 20);
      ::close(fd);
      if (made != 0) return failed("ftruncate");
      break;
    }
    case Planted::truncated: write(path, good.substr(0, good.size() / 2)); break;
    case Planted::empty: write(path, ""); break;
  }
  return std::nullopt;
}

unsigned fileType(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & S_IFMT;
}

}  // namespace kelo
