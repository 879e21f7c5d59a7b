#pragma once

// Private to kk_link_ffi: what each facade handle holds of the link core.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "link/core/async/AsyncMutex.h"
#include "link/core/async/Notify.h"
#include "link/core/endpoint/Endpoint.h"
#include "link/core/server/Listener.h"
#include "link/core/session/Duplex.h"
#include "link/core/session/Rpc.h"
#include "link/core/session/Session.h"
#include "link/facade/LinkDuplex.h"
#include "link/facade/LinkEndpoint.h"
#include "link/facade/LinkListener.h"
#include "link/facade/LinkSession.h"
#include "link/facade/RpcResponder.h"
#include "link/facade/RpcResponse.h"

namespace kk_link_ffi {

struct LinkEndpoint::Impl {
  std::shared_ptr<kk_link::endpoint::Endpoint> endpoint;
  std::optional<uint16_t> rtcPort;
};

struct LinkListener::Impl {
  std::shared_ptr<kk_link::endpoint::Endpoint> endpoint;
  kk_link::server::Listener listener;
  kk_link::sync::AsyncMutex receiving;
  std::optional<Bytes> identityKey;
  Impl(std::shared_ptr<kk_link::endpoint::Endpoint> e, kk_link::server::Listener l)
      : endpoint(std::move(e)), listener(std::move(l)) {}
};

struct LinkSession::Impl {
  kk_link::session::Session session;
};

struct LinkDuplex::Impl {
  kk_link::sync::AsyncMutex sending;
  std::optional<kk_link::rpc::DuplexSender> sender;
  kk_link::sync::AsyncMutex receiving;
  std::optional<kk_link::rpc::DuplexReceiver> receiver;
  std::atomic<bool> cancelled{false};
  kk_link::sync::Notify cancelWake;
};

struct RpcResponder::Impl {
  kk_link::sync::AsyncMutex lock;
  std::unique_ptr<kk_link::rpc::RpcResponder> open;
  bool duplex = false;
};

struct RpcResponse::Impl {
  uint16_t status = 0;
  Headers headers;
  kk_link::sync::AsyncMutex lock;
  kk_link::rpc::RpcBody body;
};

struct DuplexResponse::Impl {
  uint16_t status = 0;
  Headers headers;
  std::shared_ptr<LinkDuplex> duplex;
  kk_link::sync::AsyncMutex lock;
  kk_link::rpc::RpcBody body;
};

namespace impl {

std::shared_ptr<LinkSession> wrap(kk_link::session::Session session);
std::shared_ptr<LinkDuplex> wrap(kk_link::rpc::Duplex duplex);

}  // namespace impl

}  // namespace kk_link_ffi
