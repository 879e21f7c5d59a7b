#pragma once

#include <map>
#include <string>

namespace kelo {

// The environment as name-to-value pairs, so that code reading settings from it can be given
// a made-up one in tests.
using Environment = std::map<std::string, std::string>;

// A copy of the process environment at the time of the call.
Environment processEnvironment();

}  // namespace kelo
