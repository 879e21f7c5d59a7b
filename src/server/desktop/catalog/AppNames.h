#pragma once

#include <optional>
#include <string>

namespace kelo {

// Applications' English display names, looked up once per id for the life of the process
// (a miss is remembered too).
namespace AppNames {

// None for an absent or empty id. Ids that differ only in case share one entry.
std::optional<std::string> english(const std::optional<std::string>& bundleId);

// What the desktop knows of the application with that id; a name that is only blanks and
// tabs does not count.
std::optional<std::string> lookup(const std::string& bundleId);

}  // namespace AppNames
}  // namespace kelo
