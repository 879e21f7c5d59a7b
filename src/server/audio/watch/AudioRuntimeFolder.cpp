#include "server/audio/watch/AudioRuntimeFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kelo {

bool AudioRuntimeFolder::isPrivateFolder(const std::string& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

namespace {

// Makes `folder` 0700 when missing; true when it then is this user's private folder.
bool ensurePrivate(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return AudioRuntimeFolder::isPrivateFolder(folder);
}

}  // namespace

std::optional<std::string> AudioRuntimeFolder::path(const char* runtimeDir, const char* home) {
  if (runtimeDir && *runtimeDir == '/' && isPrivateFolder(runtimeDir)) return std::string(runtimeDir);
  if (!home || *home != '/') return std::nullopt;
  std::string cache = std::string(home) + "/.cache";
  struct stat info {};
  if (::lstat(cache.c_str(), &info) != 0) {
    if (errno != ENOENT || ::mkdir(cache.c_str(), 0700) != 0) return std::nullopt;
  } else if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) {
    return std::nullopt;
  }
  std::string folder = cache + "/kelo-desk";
  if (!ensurePrivate(folder)) return std::nullopt;
  return folder;
}

std::optional<std::string> AudioRuntimeFolder::path() {
  return path(std::getenv("XDG_RUNTIME_DIR"), std::getenv("HOME"));
}

}  // namespace kelo
