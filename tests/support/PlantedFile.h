#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kelo {

// What a test puts where the service keeps one of its files: every way such a file can be
// broken or put there to mislead.
enum class Planted {
  fifo,          // a FIFO nobody writes to
  linkOutside,   // a symbolic link to a valid file of that kind in another folder
  linkRootOnly,  // a symbolic link to /etc/shadow
  directory,
  device,      // a character device node like /dev/zero
  junk,        // 256 MiB of nothing (sparse)
  truncated,   // the first half of a valid file
  empty,
};

std::vector<Planted> allPlanted();
const char* plantedName(Planted kind);
// Whether the service may read the thing at all: a regular file of this user of sane size.
bool isReadable(Planted kind);

// Puts `kind` at `path`. `good` is a valid content of that file; `outside` is where the
// link of linkOutside points, where `good` is written. Returns why when this system cannot
// make it (no /etc/shadow, no right to make device nodes).
std::optional<std::string> plant(Planted kind, const std::string& path, const std::string& good,
                                 const std::string& outside);

// The file type of what is at `path`, not following a link (S_IFMT bits); 0 when nothing.
unsigned fileType(const std::string& path);

}  // namespace kelo
