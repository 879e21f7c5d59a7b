#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/text/Json.h"
#include "link/core/LinkError.h"
#include "link/core/endpoint/Path.h"
#include "link/core/wire/Records.h"
#include "link/core/session/Rpc.h"
#include "link/core/rtc/signal/IdentityKey.h"
#include "link/media/server/ServerConfig.h"

namespace kk_link::server {

// What the authenticator is asked, once per handshake.
struct AuthRequest {
  session::Hello hello;
  std::string clientKey;
  std::optional<std::string> sourceAddr;  // "ip:port"
  std::optional<std::string> sourceRelay;
  path::PathKind path = path::PathKind::none;
};

struct AuthAccept {
  kelo::Json principal;
  std::optional<std::vector<std::string>> features;
};
struct AuthDeny {
  error::DenyCode code = error::DenyCode::unauthorized;
  std::string message;
};
using AuthDecision = std::variant<AuthAccept, AuthDeny>;

// Decides each handshake; may take up to 10 s before the handshake gives up on it.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual asio::awaitable<AuthDecision> authenticate(AuthRequest request) = 0;
};

struct ServerOptions {
  session::ServerInfo server;
  std::vector<std::string> features;
  std::vector<std::string> rpcBlockedPaths{"/stream", "/stream/ack", "/audio", "/input", "/control"};
  kk_link_media::server::ServerConfig media;
  double helloDeadline = 5.0;  // seconds
  std::shared_ptr<Authenticator> authenticator;
  std::shared_ptr<rpc::RpcHandler> rpcHandler;
  uint64_t maxRequestBody = rpc::kDefaultMaxRequestBody;
  bool duplex = false;
  // Signs WebRTC answers; without one the server takes no WebRTC offers.
  std::shared_ptr<const rtc::signal::IdentityKey> identityKey;

  static ServerOptions make(session::ServerInfo server, std::shared_ptr<Authenticator> authenticator);
  // Built only when a call handler is set.
  std::shared_ptr<const rpc::RpcSettings> rpc_settings() const;
};

std::vector<std::string> with_feature(std::vector<std::string> features, const std::string& name, bool on);
inline std::vector<std::string> with_duplex(std::vector<std::string> features, bool on) {
  return with_feature(std::move(features), "duplex", on);
}

}  // namespace kk_link::server
