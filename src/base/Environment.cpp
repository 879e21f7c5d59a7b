#include "base/Environment.h"

extern char** environ;

namespace kelo {

Environment processEnvironment() {
  Environment out;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string text(*entry);
    auto eq = text.find('=');
    if (eq == std::string::npos) continue;
    out.emplace(text.substr(0, eq), text.substr(eq + 1));
  }
  return out;
}

}  // namespace kelo
