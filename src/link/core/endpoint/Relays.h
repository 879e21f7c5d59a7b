#pragma once

// The relays an endpoint is configured with: each URL without its query, its access token
// apart (never logged), and the UDP port of its address discovery.

#include <asio/ip/udp.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kk_link::endpoint {

struct RelayEntry {
  std::string url;  // without its query
  std::optional<std::string> token;
  friend bool operator==(const RelayEntry&, const RelayEntry&) = default;
};

struct RelayConfig {
  std::string url;
  std::optional<std::string> token;
  uint16_t quicPort = 7842;
  friend bool operator==(const RelayConfig&, const RelayConfig&) = default;
};

// A relay URL's text with the value of every "token" parameter replaced by "REDACTED", for
// error texts and logs.
std::string redact_relay_url(std::string_view text);

// Throw `InvalidArgument` "relay {text}: {reason}" (token redacted).
std::vector<RelayEntry> parse_relay_configs(const std::vector<std::string>& relays);
std::vector<std::string> parse_relays(const std::vector<std::string>& relays);
// Ordered by URL, the last entry of a URL wins; nullopt for an empty list (relays off).
std::optional<std::vector<RelayConfig>> relay_map(const std::vector<std::string>& relays);
// Throws `InvalidArgument` "address {text}: not ip:port".
std::vector<asio::ip::udp::endpoint> parse_addrs(const std::vector<std::string>& addrs);

}  // namespace kk_link::endpoint
