#include "link/facade/LinkEndpoint.h"

#include "link/core/endpoint/RtcDial.h"
#include "link/core/rtc/signal/IdentityKey.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "link/core/Log.h"
#include "link/core/endpoint/AddrParse.h"
#include "link/core/endpoint/ClientHandshake.h"
#include "link/core/endpoint/Endpoint.h"
#include "link/core/server/Listener.h"
#include "link/facade/impl/Convert.h"
#include "link/facade/impl/Foreign.h"
#include "link/facade/impl/Handles.h"
#include "link/facade/impl/Run.h"

namespace kk_link_ffi {

namespace core = kk_link;

namespace {

asio::ip::udp::endpoint socket_addr(const std::string& text) {
  auto a = core::endpoint::parse_socket_addr(text);
  if (!a) throw LinkError(ErrorKind::InvalidArgument, text + " is not ip:port");
  return *a;
}

AddrInfo from_core(const core::endpoint::AddrInfo& a) { return {a.id, a.relays, a.direct}; }

asio::awaitable<void> watch(std::shared_ptr<core::endpoint::Endpoint> ep, core::sync::Watch<core::endpoint::AddrInfo>::Receiver r,
                            std::shared_ptr<AddrObserver> observer) {
  // No `continue` in a loop whose condition awaits: this compiler's coroutines resume such a
  // `continue` at the top of the body without the wait, so a change undone before the watch
  // looked kept a kk-link thread spinning.
  std::optional<AddrInfo> last;
  for (;;) {
    AddrInfo now = from_core(r.borrow());
    if (!last || !(*last == now)) {
      if (ep->is_closed()) break;
      last = now;
      try {
        observer->onAddr(std::move(now));
      } catch (...) {
        // The observer's own failure is its business; the watch goes on.
      }
    }
    if (!co_await r.changed()) break;
  }
}

}  // namespace

std::string LinkEndpoint::id() const { return impl_->endpoint->id(); }
uint16_t LinkEndpoint::port() const { return impl_->endpoint->port(); }
std::optional<uint16_t> LinkEndpoint::rtcPort() const { return impl_->rtcPort; }
AddrInfo LinkEndpoint::addrInfo() const { return from_core(impl_->endpoint->addr_info()); }

Binding LinkEndpoint::binding(const Bytes& identityKey) const {
  return impl::now([&] { return impl::from_core(impl_->endpoint->binding(identityKey)); });
}

void LinkEndpoint::watchAddr(std::shared_ptr<AddrObserver> observer) {
  if (!observer) return;
  auto receiver = impl_->endpoint->watch_addr_info();
  asio::co_spawn(core::runtime::runtime().executor(), watch(impl_->endpoint, std::move(receiver), std::move(observer)),
                 asio::detached);
}

void LinkEndpoint::addExternalAddr(const std::string& addr) {
  auto a = socket_addr(addr);
  impl::block([ep = impl_->endpoint, a]() -> asio::awaitable<void> {
    ep->add_external_addr(a);
    co_return;
  });
}

void LinkEndpoint::addExternalAddr(const std::string& addr, Completion<void> done) {
  asio::ip::udp::endpoint a;
  try {
    a = socket_addr(addr);
  } catch (const LinkError& e) {
    if (done) done(e);
    return;
  }
  impl::later(
      [ep = impl_->endpoint, a]() -> asio::awaitable<void> {
        ep->add_external_addr(a);
        co_return;
      },
      std::move(done));
}

bool LinkEndpoint::removeExternalAddr(const std::string& addr) {
  auto a = socket_addr(addr);
  return impl::block([ep = impl_->endpoint, a]() -> asio::awaitable<bool> { co_return ep->remove_external_addr(a); });
}

void LinkEndpoint::removeExternalAddr(const std::string& addr, Completion<bool> done) {
  asio::ip::udp::endpoint a;
  try {
    a = socket_addr(addr);
  } catch (const LinkError& e) {
    if (done) done(e);
    return;
  }
  impl::later([ep = impl_->endpoint, a]() -> asio::awaitable<bool> { co_return ep->remove_external_addr(a); },
              std::move(done));
}

bool LinkEndpoint::addRtcExternalAddr(const std::string& addr) {
  return impl_->endpoint->add_rtc_external_addr(socket_addr(addr));
}

bool LinkEndpoint::removeRtcExternalAddr(const std::string& addr) {
  return impl_->endpoint->remove_rtc_external_addr(socket_addr(addr));
}

namespace {

auto network_task(std::shared_ptr<core::endpoint::Endpoint> ep, std::optional<Iface> iface) {
  return [ep, iface]() -> asio::awaitable<void> {
    if (iface) ep->set_iface(impl::to_core(*iface));
    if (!ep->is_closed()) ep->network_changed();
    co_return;
  };
}

auto close_task(std::shared_ptr<core::endpoint::Endpoint> ep) {
  return [ep]() -> asio::awaitable<void> {
    ep->close();
    co_await ep->closed_relays();
  };
}

}  // namespace

void LinkEndpoint::networkChanged(std::optional<Iface> iface) {
  impl::block_or_void("networkChanged", network_task(impl_->endpoint, iface));
}

void LinkEndpoint::networkChanged(std::optional<Iface> iface, DoneVoid done) {
  impl::later_or_void(network_task(impl_->endpoint, iface), std::move(done));
}

void LinkEndpoint::close() { impl::block_or_void("close", close_task(impl_->endpoint)); }
void LinkEndpoint::close(DoneVoid done) { impl::later_or_void(close_task(impl_->endpoint), std::move(done)); }

std::shared_ptr<LinkListener> LinkEndpoint::listen(const ServerSettings& settings, std::shared_ptr<Authenticator> authenticator,
                                                   std::shared_ptr<RpcHandler> rpc) {
  return impl::now([&] {
    if (!authenticator) throw LinkError(ErrorKind::InvalidArgument, "listen needs an authenticator");
    core::session::ServerInfo server{settings.server.id, settings.server.name, settings.server.platform};
    auto o = core::server::ServerOptions::make(server, std::make_shared<impl::ForeignAuthenticator>(std::move(authenticator)));
    o.features = settings.features;
    if (settings.rpcBlockedPaths) o.rpcBlockedPaths = *settings.rpcBlockedPaths;
    if (settings.maxRequestBody) o.maxRequestBody = *settings.maxRequestBody;
    o.media.recoveryOnNack = settings.recoveryOnNack;
    o.duplex = settings.duplex;
    // The identity key signs WebRTC answers; it is checked first so a bad one fails on any endpoint.
    if (settings.identityKey) o.identityKey = std::make_shared<core::rtc::signal::IdentityKey>(*settings.identityKey);
    if (rpc) o.rpcHandler = std::make_shared<impl::ForeignRpc>(std::move(rpc));
    auto listener = core::server::listen(impl_->endpoint, std::move(o));
    auto l = std::make_shared<LinkListener::Impl>(impl_->endpoint, std::move(listener));
    l->identityKey = settings.identityKey;
    return std::make_shared<LinkListener>(std::move(l));
  });
}

namespace {

auto dial_task(std::shared_ptr<core::endpoint::Endpoint> ep, const DialTarget& target, const Hello& hello,
               std::optional<uint64_t> connectTimeoutMs) {
  core::client::DialOptions options;
  if (connectTimeoutMs) options.connectTimeout = double(*connectTimeoutMs) / 1000.0;
  core::endpoint::AddrInfo to{target.id, target.relays, target.direct};
  return [ep, to, h = impl::to_core(hello), options]() -> asio::awaitable<std::shared_ptr<LinkSession>> {
    core::session::Hello hello = h;
    core::session::Session s = co_await core::client::dial(ep, to, hello, options);
    co_return impl::wrap(std::move(s));
  };
}

}  // namespace

std::shared_ptr<LinkSession> LinkEndpoint::dial(const DialTarget& target, const Hello& hello,
                                                std::optional<uint64_t> connectTimeoutMs) {
  return impl::block(dial_task(impl_->endpoint, target, hello, connectTimeoutMs));
}

void LinkEndpoint::dial(const DialTarget& target, const Hello& hello, std::optional<uint64_t> connectTimeoutMs,
                        Completion<std::shared_ptr<LinkSession>> done) {
  impl::later(dial_task(impl_->endpoint, target, hello, connectTimeoutMs), std::move(done));
}

namespace {

// The signalling step runs the service's signaller on this runtime and waits for its reply.
auto dial_rtc_task(std::shared_ptr<core::endpoint::Endpoint> ep, std::shared_ptr<RtcSignaler> signaler,
                   const std::string& fingerprint, const Hello& hello, std::optional<uint64_t> connectTimeoutMs) {
  core::client::DialOptions options;
  if (connectTimeoutMs) options.connectTimeout = double(*connectTimeoutMs) / 1000.0;
  return [ep, signaler, pin = fingerprint, h = impl::to_core(hello), options]() -> asio::awaitable<std::shared_ptr<LinkSession>> {
    if (!signaler) throw LinkError(ErrorKind::InvalidArgument, "dial_rtc needs a signaler");
    core::client::RtcSignal signal = [signaler](std::string offerJson) -> asio::awaitable<std::string> {
      auto box = std::make_shared<impl::SignalBox>();
      signaler->signal(std::move(offerJson), impl::make_signal_reply(box));
      auto result = co_await box->wait();
      if (!result) throw core::error::LinkError(core::error::ErrorKind::Connect, "signal: no answer");
      if (!result->answered) throw core::error::LinkError(core::error::ErrorKind::Connect, "signal: " + result->text);
      co_return result->text;
    };
    core::session::Session s = co_await core::client::dial_rtc(ep, std::move(signal), h, pin, options);
    co_return impl::wrap(std::move(s));
  };
}

}  // namespace

std::shared_ptr<LinkSession> LinkEndpoint::dialRtc(std::shared_ptr<RtcSignaler> signaler, const std::string& fingerprint,
                                                   const Hello& hello, std::optional<uint64_t> connectTimeoutMs) {
  return impl::block(dial_rtc_task(impl_->endpoint, std::move(signaler), fingerprint, hello, connectTimeoutMs));
}

void LinkEndpoint::dialRtc(std::shared_ptr<RtcSignaler> signaler, const std::string& fingerprint, const Hello& hello,
                           std::optional<uint64_t> connectTimeoutMs, Completion<std::shared_ptr<LinkSession>> done) {
  impl::later(dial_rtc_task(impl_->endpoint, std::move(signaler), fingerprint, hello, connectTimeoutMs), std::move(done));
}

}  // namespace kk_link_ffi
