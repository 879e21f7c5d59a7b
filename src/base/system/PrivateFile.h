#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelo {

// Puts `bytes` at `path` so that a reader sees either the old or the new file, never a
// part: a stale path + ".tmp" is unlinked, the temporary is created exclusively (no symlink
// followed) with mode 0600, written, synced and renamed over `path`, and the folder is
// synced. Throws std::system_error naming the failing step.
void writePrivateFileAtomically(const std::string& path, std::string_view bytes);

// Why readPrivateFile gave nothing. `reason` never tells the size or the content of what
// it found: a link may point at a file of someone else's that is none of the log's business.
class PrivateFileError : public std::runtime_error {
 public:
  enum class Kind {
    missing,  // nothing at the path
    refused,  // something is there that is not this user's regular file of a sane size
    failed,   // the system could not open or read it
  };
  PrivateFileError(Kind kind, const std::string& path, std::string reason);

  Kind kind() const { return kind_; }
  bool missing() const { return kind_ == Kind::missing; }
  const std::string& reason() const { return reason_; }

 private:
  Kind kind_;
  std::string reason_;
};

// The most a state file may hold; the largest body the service takes in is this size too.
constexpr size_t privateFileLimit = 8 * 1024 * 1024;

// The whole of a file the service keeps for itself (state, keys, settings, the scene),
// read so that whatever sits at the path cannot hang, redirect or swamp the reader: a
// symbolic link is not followed, a FIFO or a device is never waited on, anything but a
// regular file owned by this user is refused, and so is one of more than `limit` bytes,
// unread. The one reader beside writePrivateFileAtomically. Throws PrivateFileError.
std::string readPrivateFile(const std::string& path, size_t limit = privateFileLimit);

// The whole file, or throws std::system_error. For the system's files (/proc, /etc), which
// are not this user's.
std::string readFile(const std::string& path);

}  // namespace kelo
