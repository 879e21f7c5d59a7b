#pragma once

#include <string>
#include <vector>

#include "base/text/Json.h"

namespace kk_link::endpoint {

// How to reach an endpoint: its id, relay URLs and direct socket addresses.
struct AddrInfo {
  std::string id;
  std::vector<std::string> relays;
  std::vector<std::string> direct;
  friend bool operator==(const AddrInfo&, const AddrInfo&) = default;

  kelo::Json to_json() const { return {{"direct", direct}, {"id", id}, {"relays", relays}}; }
};

}  // namespace kk_link::endpoint
