#pragma once

// Private to kk_link_ffi: the service's callbacks as the link core's interfaces.

#include <memory>
#include <optional>
#include <string>

#include "link/core/async/OneShot.h"
#include "link/core/server/ServerOptions.h"
#include "link/core/session/Rpc.h"
#include "link/facade/Callbacks.h"

namespace kk_link_ffi::impl {

// Holds nothing when the reply was released unanswered.
using AuthBox = kk_link::sync::OneShot<std::optional<kk_link::server::AuthDecision>>;

struct SignalResult {
  bool answered = false;  // else failed
  std::string text;
};
using SignalBox = kk_link::sync::OneShot<std::optional<SignalResult>>;

std::shared_ptr<AuthReply> make_auth_reply(std::shared_ptr<AuthBox> box);
std::shared_ptr<SignalReply> make_signal_reply(std::shared_ptr<SignalBox> box);

class ForeignAuthenticator : public kk_link::server::Authenticator {
 public:
  explicit ForeignAuthenticator(std::shared_ptr<kk_link_ffi::Authenticator> service) : service_(std::move(service)) {}
  asio::awaitable<kk_link::server::AuthDecision> authenticate(kk_link::server::AuthRequest request) override;

 private:
  std::shared_ptr<kk_link_ffi::Authenticator> service_;
};

class ForeignRpc : public kk_link::rpc::RpcHandler {
 public:
  explicit ForeignRpc(std::shared_ptr<kk_link_ffi::RpcHandler> service) : service_(std::move(service)) {}
  asio::awaitable<void> handle(kk_link::session::Session session, kk_link::rpc::RpcRequest request, std::string body,
                               std::unique_ptr<kk_link::rpc::RpcResponder> responder) override;

 private:
  std::shared_ptr<kk_link_ffi::RpcHandler> service_;
};

}  // namespace kk_link_ffi::impl
