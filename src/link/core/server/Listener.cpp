#include "link/core/server/Listener.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <set>

#include "base/text/Encoding.h"
#include "link/core/endpoint/Binding.h"
#include "link/core/async/ClockWait.h"
#include "link/core/Log.h"
#include "link/core/async/Runtime.h"
#include "link/core/quic/QuicConnection.h"

namespace kk_link::server {

using namespace asio::experimental::awaitable_operators;
using log::LogLevel;

namespace {

std::mutex listeningMutex;
// Endpoints that listened; an endpoint listens once in its life.
std::vector<std::weak_ptr<endpoint::Endpoint>> listening;

void spawn(asio::awaitable<void> task) { asio::co_spawn(runtime::runtime().executor(), std::move(task), asio::detached); }

constexpr double kQuicHandshakeLimit = 10.0;  // seconds

asio::awaitable<void> handle_incoming(std::shared_ptr<ServeState> state, transport::quic::Incoming in) {
  const ServerOptions& opt = *state->options;
  const std::string& address = in.remote;
  // This connection's media sender, and its congestion controller bound to the sender's target.
  Incoming h;
  h.media = std::make_unique<kk_link_media::server::ServerMedia>(opt.media);
  h.bitrate = cc::TargetBitrate::with_media(h.media->target_cell());
  transport::quic::bind_target(in.conn, h.bitrate);

  // The transport handshake, unless the guard gives this slot to a newer connection first.
  std::optional<std::string> failure;
  if (in.permit) {
    auto raced = co_await (in.permit->sent_away() ||
                           (transport::quic::handshake_of(in.conn) || runtime::sleep_for(kQuicHandshakeLimit)));
    if (raced.index() == 0) {
      log::log(LogLevel::debug, "link: handshake from " + address + " sent away (the pool was full)");
      transport::quic::drop(in.conn);
      co_return;
    }
    auto& done = std::get<1>(raced);
    if (done.index() == 1) {
      log::log(LogLevel::debug, "link: handshake from " + address + " not done in 10 s");
      transport::quic::drop(in.conn);
      co_return;
    }
    failure = std::get<0>(done);
  } else {
    auto done = co_await (transport::quic::handshake_of(in.conn) || runtime::sleep_for(kQuicHandshakeLimit));
    if (done.index() == 1) {
      log::log(LogLevel::debug, "link: handshake from " + address + " not done in 10 s");
      transport::quic::drop(in.conn);
      co_return;
    }
    failure = std::get<0>(done);
  }
  if (failure) {
    log::log(LogLevel::debug, "link: handshake from " + address + " failed: " + *failure);
    transport::quic::drop(in.conn);
    co_return;
  }

  auto [source, pool] = incoming_source(*state->guard, in.address, in.conn->remote_id());
  h.source = source;
  guard::Guard& g = *state->guard;
  if (g.is_blocked_as_at(guard::Kind::Quic, h.source, g.clock().now())) {
    log::log(LogLevel::debug, "link: " + address + " refused after its handshake: blocked");
    in.conn->close(session::CloseCode::rateLimited, "blocked");
    co_return;
  }
  if (in.permit) {
    if (auto refusal = in.permit->handshake_done_at(pool, h.source, g.clock().now())) {
      log::log(LogLevel::debug, "link: " + address + " refused after its handshake: " + guard::name(*refusal));
      in.conn->close(session::CloseCode::busy, "busy");
      co_return;
    }
  }

  path::PathInfo p = in.conn->path({});
  if (in.address) {
    h.sourceAddr = p.remote;
    if (p.remote) h.knownDirect.insert(*p.remote);
  } else if (p.kind == path::PathKind::relay && p.remote && !p.remote->empty()) {
    h.sourceRelay = p.remote;
  }
  h.conn = in.conn;
  h.permit = std::move(in.permit);
  h.path = in.conn->path(h.knownDirect).kind;
  h.kind = guard::Kind::Quic;
  co_await serve(state, std::move(h));
}

asio::awaitable<void> accept_loop(std::shared_ptr<endpoint::Endpoint> ep, std::shared_ptr<ServeState> state) {
  while (auto in = co_await ep->accept()) spawn(handle_incoming(state, std::move(*in)));
}

}  // namespace

std::pair<guard::Source, guard::Pool> incoming_source(const guard::Guard& guard, const std::optional<asio::ip::address>& address,
                                                      std::string_view remoteIdHex) {
  if (address) return {guard.source_of(path::unmap(*address)), guard::Pool::Direct};
  return {guard::Source::endpoint(kelo::hexDecode(std::string(remoteIdHex)).value_or(std::string(32, '\0'))), guard::Pool::Relayed};
}

Listener::~Listener() {
  if (queue_) queue_->abandon();
}

Listener listen(const std::shared_ptr<endpoint::Endpoint>& ep, ServerOptions options) {
  if (ep->role() != endpoint::Role::server) throw error::invalid("only a server endpoint listens");
  {
    std::lock_guard lock(listeningMutex);
    std::erase_if(listening, [](const std::weak_ptr<endpoint::Endpoint>& w) { return w.expired(); });
    for (const auto& w : listening)
      if (w.lock() == ep) throw error::invalid("already listening");
    listening.push_back(ep);
  }
  auto iface = ep->iface_cell();
  auto counter = std::make_shared<std::atomic<uint64_t>>(1);
  auto state = std::make_shared<ServeState>(std::make_shared<const ServerOptions>(std::move(options)), ep->guard(), iface, counter);
  state->endpoint = ep;
  Listener l(state, state->queue);
  spawn(accept_loop(ep, state));
  return l;
}

}  // namespace kk_link::server

namespace kk_link::client {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<session::Session> dial(std::shared_ptr<endpoint::Endpoint> ep, endpoint::AddrInfo target, session::Hello hello,
                                       DialOptions options) {
  // A bad id is refused before the addresses are looked at.
  if (auto fault = binding::public_key_fault(binding::parse_endpoint_id(target.id)))
    throw error::invalid("endpoint id: " + *fault);
  if (target.relays.empty() && target.direct.empty()) throw error::invalid("no address to dial");
  cc::TargetBitrate cell = cc::TargetBitrate::make(ep->start_bitrate());
  auto started = std::chrono::steady_clock::now();
  // The connect runs on its own task so the time-out can win the race.
  struct DialResult {
    transport::ConnPtr conn;
    std::exception_ptr error;
  };
  auto box = std::make_shared<sync::OneShot<std::shared_ptr<DialResult>>>();
  asio::co_spawn(
      runtime::runtime().executor(),
      [](std::shared_ptr<endpoint::Endpoint> e, endpoint::AddrInfo t, cc::TargetBitrate c, auto out) -> asio::awaitable<void> {
        auto r = std::make_shared<DialResult>();
        try {
          // The session opens on the path the dial found; a move waits for it.
          r->conn = co_await e->connect(t, c, true);
        } catch (...) {
          r->error = std::current_exception();
        }
        out->set(r);
      }(ep, target, cell, box),
      asio::detached);
  auto raced = co_await (box->wait() || runtime::sleep_for(options.connectTimeout));
  if (raced.index() == 1) {
    // A connection that completes after the time-out is closed at once.
    asio::co_spawn(runtime::runtime().executor(), [](auto b) -> asio::awaitable<void> {
      auto late = co_await b->wait();
      if (late->conn) late->conn->close(session::CloseCode::normal, "connect timeout");
    }(box), asio::detached);
    throw error::LinkError(error::ErrorKind::Timeout, "connect");
  }
  auto result = std::get<0>(raced);
  if (!result->conn) {
    // The endpoint's own errors keep their kind and words; anything else is a connect failure.
    try {
      std::rethrow_exception(result->error);
    } catch (const error::LinkError&) {
      throw;
    } catch (const std::exception& e) {
      throw error::LinkError(error::ErrorKind::Connect, e.what());
    }
  }
  transport::ConnPtr conn = result->conn;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  log::log(log::LogLevel::debug, "link: connected in " + std::to_string(ms) + " ms");
  transport::Stream control;
  try {
    control = co_await conn->open_bi();
  } catch (const std::exception& e) {
    throw error::LinkError(error::ErrorKind::Connect, e.what());
  }
  ClientSide side;
  side.pathContext = std::set<std::string>(target.direct.begin(), target.direct.end());
  side.iface = ep->iface_cell();
  side.nextSessionId = [ep] { return ep->next_session_id(); };
  co_return co_await client_handshake(conn, std::move(control), std::move(hello), options, cell, side);
}

}  // namespace kk_link::client
