#pragma once

#include "server/host/console/SecretUnits.h"

#include <string_view>

namespace kelo {

// Reads the console unlock body {"password": "…"} in one pass, decoding the password
// straight into a SecretUnits buffer. Every other string it decodes (member names, skipped
// values) lives only in a buffer of its own that is zeroed as soon as it has been looked at.
namespace ConsolePasswordBody {

// The password: 1 to 1024 UTF-16 units, no control characters. Throws HTTPError 400.
SecretUnits parse(std::string_view body);

inline constexpr size_t maxUnits = 1024;

}  // namespace ConsolePasswordBody

}  // namespace kelo
