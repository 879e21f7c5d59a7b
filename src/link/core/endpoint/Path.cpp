#include "link/core/endpoint/Path.h"

#include "link/core/endpoint/AddrParse.h"

namespace kk_link::path {

const char* name(PathKind kind) {
  switch (kind) {
    case PathKind::relay: return "relay";
    case PathKind::lan: return "lan";
    case PathKind::direct: return "direct";
    case PathKind::punched: return "punched";
    default: return "none";
  }
}

const char* name(Iface iface) {
  switch (iface) {
    case Iface::wifi: return "wifi";
    case Iface::cellular: return "cellular";
    case Iface::wired: return "wired";
    default: return "other";
  }
}

std::optional<PathKind> parse_path_kind(std::string_view t) {
  for (auto k : {PathKind::relay, PathKind::lan, PathKind::direct, PathKind::punched, PathKind::none})
    if (t == name(k)) return k;
  return std::nullopt;
}

std::optional<Iface> parse_iface(std::string_view t) {
  for (auto k : {Iface::wifi, Iface::cellular, Iface::wired, Iface::other})
    if (t == name(k)) return k;
  return std::nullopt;
}

asio::ip::address unmap(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

bool is_local(const asio::ip::address& addr) {
  auto a = unmap(addr);
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
           (b[0] == 192 && b[1] == 168);
  }
  auto b = a.to_v6().to_bytes();
  return a.to_v6().is_loopback() || (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

std::string socket_text(const asio::ip::address& a, uint16_t port) {
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(port);
  return a.to_string() + ":" + std::to_string(port);
}

PathInfo classify(const std::optional<PathAddr>& current, const std::set<std::string>& knownDirect) {
  if (!current) return {};
  if (current->relayUrl) return {PathKind::relay, current->relayUrl};
  auto ip = unmap(current->ip);
  std::string text = socket_text(ip, current->port);
  if (is_local(ip)) return {PathKind::lan, text};
  for (const auto& known : knownDirect) {
    auto parsed = endpoint::parse_socket_addr(known);
    if (parsed && unmap(parsed->address()) == ip) return {PathKind::direct, text};
  }
  return {PathKind::punched, text};
}

}  // namespace kk_link::path
