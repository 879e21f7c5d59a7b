#pragma once

#include "base/system/Environment.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelo {

// The configuration of the service's link listener. Every field has its default, so a value
// built with no arguments is the default configuration.
struct LinkOptions {
  static constexpr uint16_t defaultPort = 47820;

  // UDP port of the QUIC endpoint; 0: any free port.
  uint16_t port = defaultPort;
  // Relay server URLs; a URL may carry an access token in its query.
  std::vector<std::string> relays;
  // The folder of the link key file (and, in authority mode, of the identity); none: the
  // service's remote home folder.
  std::optional<std::string> keyDirectory;
  // An outside authority admits link peers and names the control holder. Only an embedding
  // program selects it; the environment never does.
  bool authority = false;
  // Whether the router is asked to map the link ports; none: KELO_PORTMAP and the remote
  // settings decide.
  std::optional<bool> portMapping;
  // Local addresses to bind; empty: all. An empty entry is kept for the bind to refuse.
  std::vector<std::string> bindAddresses;
  // Folder for link trace files; none: no traces.
  std::optional<std::string> traceDirectory;
  bool rtc = true;
  // None: the link port plus one.
  std::optional<uint16_t> rtcPort;
  // Each "host:port".
  std::vector<std::string> stunServers;

  static LinkOptions fromEnvironment(const Environment& environment);

  bool operator==(const LinkOptions&) const = default;
};

// A relay URL as logs and status show it: without its query, which may hold a token.
std::string relayForDisplay(const std::string& url);

}  // namespace kelo
