#pragma once

#include <optional>
#include <string>

namespace kelo {

// Where the audio path keeps its small per-user files (the deaf stamp, the test sound): the
// same folder for every process of this user, so a fresh process finds what the last one
// left, and one no other user can plant files or links in. $XDG_RUNTIME_DIR when it is this
// user's own 0700 folder, else $HOME/.cache/kelo-desk (made 0700); none when neither checks
// out.
namespace AudioRuntimeFolder {

std::optional<std::string> path();
// The same with a given environment, for tests.
std::optional<std::string> path(const char* runtimeDir, const char* home);
// Whether `folder` is a directory (not a link) owned by this user with no access for others.
bool isPrivateFolder(const std::string& folder);

}  // namespace AudioRuntimeFolder
}  // namespace kelo
