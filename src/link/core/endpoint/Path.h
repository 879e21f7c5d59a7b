#pragma once

// Which kind of path a connection runs on (relay, LAN, direct, punched) and on which network
// interface, and the socket-address texts that logs and statuses show.

#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>

namespace kk_link::path {

enum class PathKind { relay, lan, direct, punched, none };
enum class Iface { wifi, cellular, wired, other };

// The endpoint's current network interface, shared with every session it runs.
struct IfaceCell {
  std::atomic<Iface> value{Iface::other};
};

const char* name(PathKind kind);
const char* name(Iface iface);
std::optional<PathKind> parse_path_kind(std::string_view text);
std::optional<Iface> parse_iface(std::string_view text);

struct PathInfo {
  PathKind kind = PathKind::none;
  std::optional<std::string> remote;
  friend bool operator==(const PathInfo&, const PathInfo&) = default;
};

// A path address of the transport: an IP socket address or a relay.
struct PathAddr {
  std::optional<std::string> relayUrl;
  asio::ip::address ip;
  uint16_t port = 0;
};

// An IPv4-mapped IPv6 address as its IPv4 address; others unchanged.
asio::ip::address unmap(const asio::ip::address& a);
bool is_local(const asio::ip::address& a);
// "a.b.c.d:port" or "[v6]:port".
std::string socket_text(const asio::ip::address& a, uint16_t port);

// `knownDirect` holds socket address texts of the peer's known direct addresses.
PathInfo classify(const std::optional<PathAddr>& current, const std::set<std::string>& knownDirect);

}  // namespace kk_link::path
