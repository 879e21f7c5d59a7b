#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kk_link_ffi {

using Bytes = std::string;
using Headers = std::map<std::string, std::string>;

enum class DenyCode : uint8_t { unauthorized, rateLimited, busy };
enum class LogLevel : uint8_t { debug, info, warn, error };
enum class PathKind : uint8_t { relay, lan, direct, punched, none };
enum class Iface : uint8_t { wifi, cellular, wired, other };
enum class Transport : uint8_t { quic, rtc };
enum class Role : uint8_t { server, client };

// "unauthorized", "rate-limited", "busy".
const char* denyCodeText(DenyCode code);
const char* pathKindName(PathKind kind);
const char* ifaceName(Iface iface);
const char* transportName(Transport transport);

struct DeviceInfo {
  std::string id;
  std::string name;
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

struct AppInfo {
  std::string name;
  std::string version;
  friend bool operator==(const AppInfo&, const AppInfo&) = default;
};

struct ServerInfo {
  std::string id;
  std::string name;
  std::string platform;
  friend bool operator==(const ServerInfo&, const ServerInfo&) = default;
};

struct Hello {
  std::string credential;
  DeviceInfo device;
  AppInfo app;
  std::vector<std::string> features;
  friend bool operator==(const Hello&, const Hello&) = default;
};

struct Welcome {
  ServerInfo server;
  std::string principalJson;  // compact JSON
  std::vector<std::string> features;
  uint32_t maxDatagram = 0;
  friend bool operator==(const Welcome&, const Welcome&) = default;
};

struct AuthRequest {
  Hello hello;
  std::string clientKey;
  std::optional<std::string> sourceAddr;  // "ip:port", IPv6 in brackets
  std::optional<std::string> sourceRelay;
  PathKind path = PathKind::none;
};

struct Binding {
  std::string id;
  std::string key;
  std::string sig;
  friend bool operator==(const Binding&, const Binding&) = default;
};

struct PathInfo {
  PathKind kind = PathKind::none;
  std::optional<std::string> remote;
  friend bool operator==(const PathInfo&, const PathInfo&) = default;
};

// How a session ended.
struct CloseInfo {
  std::optional<uint64_t> code;
  std::string reason;
  bool remote = false;
  std::string description;
  friend bool operator==(const CloseInfo&, const CloseInfo&) = default;
};

struct AddrInfo {
  std::string id;
  std::vector<std::string> relays;
  std::vector<std::string> direct;
  friend bool operator==(const AddrInfo&, const AddrInfo&) = default;
};

struct DialTarget {
  std::string id;
  std::vector<std::string> relays;
  std::vector<std::string> direct;
};

struct GuardSettings {
  uint32_t failureLimit = 10;
  uint64_t failureWindowMs = 60'000;
  uint64_t cooldownMs = 300'000;
  uint32_t maxSessions = 32;
  uint32_t maxUnauthenticated = 4;
  std::vector<std::string> exempt;
  friend bool operator==(const GuardSettings&, const GuardSettings&) = default;
};

struct EndpointConfig {
  Role role = Role::client;
  Bytes secretKey;  // 32 bytes
  uint16_t port = 0;
  std::vector<std::string> relays;
  std::optional<bool> portmapper;
  std::optional<GuardSettings> guard;
  std::vector<std::string> bindIps;
  std::optional<uint16_t> rtcPort;
  std::vector<std::string> rtcStunServers;
  bool rtcExternalOnly = false;
  // A PEM file of CAs trusted for the relays instead of the system store: for tools and tests
  // that run a relay with a throwaway CA. The service never sets it.
  std::optional<std::string> relayCa;
};

struct ServerSettings {
  ServerInfo server;
  std::vector<std::string> features;
  std::optional<std::vector<std::string>> rpcBlockedPaths;
  std::optional<uint64_t> maxRequestBody;
  bool recoveryOnNack = false;
  std::optional<Bytes> identityKey;  // 97 bytes of X9.63 P-256
  bool duplex = false;
};

struct RpcRequest {
  std::string method;
  std::string path;  // with its query
  Headers headers;
  bool duplex = false;
  friend bool operator==(const RpcRequest&, const RpcRequest&) = default;
};

}  // namespace kk_link_ffi
