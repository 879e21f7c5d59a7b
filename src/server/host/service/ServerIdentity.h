#pragma once

#include "base/text/Json.h"

#include <optional>
#include <string>

namespace kelo {

// Who the server is, as status replies tell clients.
namespace ServerIdentity {

inline constexpr const char* app = "KeloDesk";
// The version of the client interface.
inline constexpr int api = 2;

// The build's version setting; "dev" when the build sets none.
std::string version();
// The build's number setting; none when the build sets none.
std::optional<std::string> build();
// {"app", "version", "api"} plus "build" when there is one.
Json json();

}  // namespace ServerIdentity

}  // namespace kelo
