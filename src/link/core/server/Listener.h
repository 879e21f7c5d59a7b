#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "link/core/endpoint/ClientHandshake.h"
#include "link/core/endpoint/Endpoint.h"
#include "link/core/server/ServerHandshake.h"

namespace kk_link::server {

// The application's end of a listening endpoint: established sessions in arrival order.
class Listener {
 public:
  Listener(std::weak_ptr<ServeState> state, std::shared_ptr<SessionQueue> queue) : state_(std::move(state)), queue_(std::move(queue)) {}
  ~Listener();
  Listener(Listener&&) = default;

  // The next session; nullopt once the accept loop and every handshake have ended.
  asio::awaitable<std::optional<session::Session>> next() { return queue_->next(); }
  // What the listener's handshakes share; none once nothing listens any more.
  std::shared_ptr<ServeState> state() const { return state_.lock(); }

 private:
  std::weak_ptr<ServeState> state_;
  std::shared_ptr<SessionQueue> queue_;
};

// The key and pool a connection is counted under after its transport handshake: its IP
// address's source in the direct pool (an IPv4-mapped address as IPv4), or without one (over a
// relay) its peer's endpoint id in the relayed pool.
std::pair<guard::Source, guard::Pool> incoming_source(const guard::Guard& guard, const std::optional<asio::ip::address>& address,
                                                      std::string_view remoteIdHex);

// Starts the accept loop of a server endpoint. Throws `InvalidArgument` "only a server endpoint
// listens" and "already listening" (an endpoint listens once in its life).
Listener listen(const std::shared_ptr<endpoint::Endpoint>& endpoint, ServerOptions options);

}  // namespace kk_link::server

namespace kk_link::client {

// Dials a server over QUIC and shakes hands.
asio::awaitable<session::Session> dial(std::shared_ptr<endpoint::Endpoint> endpoint, endpoint::AddrInfo target,
                                       session::Hello hello, DialOptions options);

}  // namespace kk_link::client
