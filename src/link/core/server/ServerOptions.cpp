#include "link/core/server/ServerOptions.h"

#include <algorithm>

namespace kk_link::server {

ServerOptions ServerOptions::make(session::ServerInfo server, std::shared_ptr<Authenticator> authenticator) {
  ServerOptions o;
  o.server = std::move(server);
  o.authenticator = std::move(authenticator);
  return o;
}

std::shared_ptr<const rpc::RpcSettings> ServerOptions::rpc_settings() const {
  if (!rpcHandler) return nullptr;
  return std::make_shared<const rpc::RpcSettings>(rpc::RpcSettings{rpcBlockedPaths, maxRequestBody, duplex});
}

std::vector<std::string> with_feature(std::vector<std::string> features, const std::string& name, bool on) {
  std::erase(features, name);
  if (on) features.push_back(name);
  return features;
}

}  // namespace kk_link::server
