#pragma once

#include <string>
#include <string_view>

namespace kelo {

// Puts `bytes` at `path` so that a reader sees either the old or the new file, never a
// part: a stale path + ".tmp" is unlinked, the temporary is created exclusively (no symlink
// followed) with mode 0600, written, synced and renamed over `path`, and the folder is
// synced. Throws std::system_error naming the failing step.
void writePrivateFileAtomically(const std::string& path, std::string_view bytes);

// The whole file, or throws std::system_error.
std::string readFile(const std::string& path);

}  // namespace kelo
