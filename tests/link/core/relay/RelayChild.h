#pragma once

#include <memory>
#include <string>
#include <vector>

#include "link/core/Child.h"
#include "link/core/endpoint/Relays.h"

namespace kk_link::test {

inline const std::string kRelay = std::string(KELO_BINARY_DIR) + "/tools/kelo-relay/kelo-relay";

// A kelo-relay child on a free loopback port.
struct Relay {
  std::unique_ptr<test::Child> child;
  uint16_t port = 0;
  explicit Relay(std::vector<std::string> extra) {
    std::vector<std::string> args = {kRelay, "--listen", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    child = std::make_unique<test::Child>(args);
    auto line = child->line_within(10);
    if (line && line->starts_with("relay listening on 127.0.0.1:")) port = uint16_t(std::stoul(line->substr(29)));
  }
  endpoint::RelayConfig config(const std::string& scheme, const std::string& token = "") {
    std::string url = scheme + "://127.0.0.1:" + std::to_string(port) + "/" + (token.empty() ? "" : "?token=" + token);
    return endpoint::relay_map({url})->front();
  }
};

}  // namespace kk_link::test
