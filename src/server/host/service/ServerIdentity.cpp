#include "server/host/service/ServerIdentity.h"

#ifndef KELO_VERSION
#define KELO_VERSION ""
#endif
#ifndef KELO_BUILD
#define KELO_BUILD ""
#endif

namespace kelo {

std::string ServerIdentity::version() {
  std::string version = KELO_VERSION;
  return version.empty() ? "dev" : version;
}

std::optional<std::string> ServerIdentity::build() {
  std::string build = KELO_BUILD;
  if (build.empty()) return std::nullopt;
  return build;
}

Json ServerIdentity::json() {
  Json out = {{"app", app}, {"version", version()}, {"api", api}};
  if (auto number = build()) out["build"] = *number;
  return out;
}

}  // namespace kelo
