#pragma once

#include <cstddef>
#include <string>

namespace kelo {

// `count` bytes from the kernel's secure source (getrandom). A source that fails throws
// std::system_error: a caller never gets fewer bytes than it asked for.
std::string randomBytes(size_t count);

// A version 4 UUID from randomBytes, in lower-case text (8-4-4-4-12 hex digits).
std::string randomUUID();

}  // namespace kelo
