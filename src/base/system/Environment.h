#pragma once

#include <map>
#include <optional>
#include <string>

namespace kelo {

// The environment as name-to-value pairs, so that code reading settings from it can be given
// a made-up one in tests.
using Environment = std::map<std::string, std::string>;

// A copy of the process environment at the time of the call.
Environment processEnvironment();

// The value of the variable `name`: absent when it is not set, "" when it is set empty. Every
// variable the program reads goes through these (or getenv with the name written out), so
// that a scan of the sources finds them all and --help can be checked against it.
std::optional<std::string> environmentValue(const Environment& environment, const std::string& name);
// The same in the process environment.
std::optional<std::string> environmentValue(const std::string& name);

}  // namespace kelo
