#include "link/core/endpoint/Endpoint.h"

#include <algorithm>
#include <ifaddrs.h>
#include <net/if.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/text/Encoding.h"
#include "link/core/endpoint/AddrParse.h"
#include "link/core/endpoint/DialRace.h"
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "link/core/LinkError.h"
#include "link/core/async/ClockWait.h"
#include "link/core/async/Runtime.h"
#include "link/core/quic/QuicConnection.h"
#include "link/core/Log.h"

namespace kk_link::endpoint {

using namespace asio::experimental::awaitable_operators;
using error::ErrorKind;
using error::LinkError;

namespace {

// The addresses of this machine's interfaces for the bound sockets: others before loopback,
// link-local addresses left out (they need a scope the peer cannot know).
std::vector<std::string> directAddresses(const std::vector<asio::ip::udp::endpoint>& bound) {
  std::vector<std::string> out, loopback;
  bool anyV4 = false, anyV6 = false;
  for (auto& ep : bound) {
    if (ep.address().is_unspecified()) {
      (ep.address().is_v4() ? anyV4 : anyV6) = true;
    } else {
      out.push_back(path::socket_text(ep.address(), ep.port()));
    }
  }
  auto portOf = [&](bool v4) -> uint16_t {
    for (auto& ep : bound)
      if (ep.address().is_unspecified() && ep.address().is_v4() == v4) return ep.port();
    return 0;
  };
  ifaddrs* list = nullptr;
  if ((anyV4 || anyV6) && getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
      asio::ip::address a;
      if (i->ifa_addr->sa_family == AF_INET && anyV4) {
        auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
        a = asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
      } else if (i->ifa_addr->sa_family == AF_INET6 && anyV6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &sin6->sin6_addr, 16);
        auto v6 = asio::ip::address_v6(b);
        if (v6.is_link_local()) continue;
        a = v6;
      } else {
        continue;
      }
      std::string text = path::socket_text(a, portOf(a.is_v4()));
      (a.is_loopback() ? loopback : out).push_back(text);
    }
    freeifaddrs(list);
  }
  out.insert(out.end(), loopback.begin(), loopback.end());
  return out;
}

// Where address discovery asks: each relay host's UDP port 7842. A name that does not resolve
// is left out (the relay itself reports what is wrong with it).
asio::awaitable<std::vector<asio::ip::udp::endpoint>> discovery_targets(const std::vector<RelayConfig>& relays) {
  std::vector<asio::ip::udp::endpoint> out;
  auto executor = co_await asio::this_coro::executor;
  for (auto& r : relays) {
    relay::RelayTarget t;
    try {
      t = relay::relay_target(r);
    } catch (const LinkError&) {
      continue;
    }
    std::error_code ec;
    auto ip = asio::ip::make_address(t.host, ec);
    if (!ec) {
      out.emplace_back(ip, r.quicPort);
      continue;
    }
    asio::ip::udp::resolver resolver(executor);
    std::error_code rec;
    auto results = co_await resolver.async_resolve(t.host, std::to_string(r.quicPort),
                                                   asio::redirect_error(asio::use_awaitable, rec));
    if (rec) continue;
    for (auto& entry : results) {
      out.push_back(entry.endpoint());
      break;
    }
  }
  co_return out;
}

}  // namespace

// How long a dial waits for one of this endpoint's relays to come up.
constexpr double kRelayWaitSeconds = 5;

transport::quic::TransportSettings transport_config(Role role, const cc::TargetBitrate&) {
  transport::quic::TransportSettings t;
  t.keepAlive = std::chrono::seconds(5);
  t.idleTimeout = std::chrono::seconds(20);
  t.peerBidiStreams = role == Role::server ? 33 : 0;
  t.peerUniStreams = 0;
  t.datagramReceiveBuffer = 4'194'304;
  t.datagramSendBuffer = 1'048'576;
  return t;
}

asio::awaitable<std::shared_ptr<Endpoint>> Endpoint::bind(EndpointConfig config) {
  auto ep = std::shared_ptr<Endpoint>(new Endpoint());
  ep->relays_ = relay_map(config.relays);
  if (ep->relays_)
    for (auto& r : *ep->relays_) relay::relay_target(r);
  // Port mapping is accepted here and not performed yet.
  ep->portmapper_ = config.portmapper.value_or(config.role == Role::server);
  ep->role_ = config.role;
  ep->startBitrate_ = config.start_bitrate;
  if (config.secretKey.size() != 32)
    throw error::invalid("a link key is 32 bytes, not " + std::to_string(config.secretKey.size()));
  transport::quic::Engine::Config ec;
  ec.secretKey = config.secretKey;
  ec.server = config.role == Role::server;
  ec.transport = transport_config(config.role, cc::TargetBitrate::make(config.start_bitrate));
  ec.startBitrate = config.start_bitrate;
  if (config.bindIps.empty()) {
    ec.sockets.push_back({asio::ip::udp::endpoint(asio::ip::address_v4::any(), config.port), true});
    ec.sockets.push_back({asio::ip::udp::endpoint(asio::ip::address_v6::any(), config.port), false});
  } else {
    for (auto& ip : config.bindIps) ec.sockets.push_back({asio::ip::udp::endpoint(ip, config.port), true});
  }
  ep->guard_ = std::make_shared<guard::Guard>(config.guard);
  if (ec.server) ec.guard = ep->guard_;
  ep->engine_ = transport::quic::Engine::start(std::move(ec));
  ep->addrs_.set(ep->addr_info());
  if (ep->relays_) {
    relay::RelayDialOptions options;
    options.caFile = config.relayCa;
    relay::RelayClient::Sinks sinks;
    std::weak_ptr<Endpoint> weak = ep;
    sinks.changed = [weak] {
      if (auto e = weak.lock()) e->publish();
    };
    std::weak_ptr<transport::quic::Engine> engine = ep->engine_;
    auto addrs = ep->relayAddrs_;
    sinks.packet = [engine, addrs](const std::string& url, std::span<const relay::RelayClient::Arrival> packets) {
      auto e = engine.lock();
      if (!e) return;
      std::vector<transport::quic::Engine::Relayed> batch;
      batch.reserve(packets.size());
      // A read's packets mostly come from one peer: its address is looked up once.
      std::string_view last;
      asio::ip::udp::endpoint from;
      for (auto& p : packets) {
        if (batch.empty() || p.peer != last) {
          from = addrs->addr_of(url, std::string(p.peer));
          last = p.peer;
        }
        batch.push_back({from, std::string(p.packet)});
      }
      e->deliver_relayed(std::move(batch));
    };
    ep->relayClient_ = relay::RelayClient::start(*ep->relays_, config.secretKey, std::move(options), std::move(sinks));
    std::weak_ptr<relay::RelayClient> client = ep->relayClient_;
    transport::quic::RelayHooks hooks;
    hooks.send = [client, addrs](const asio::ip::udp::endpoint& to, std::string_view packets, size_t segment) {
      auto c = client.lock();
      auto pair = addrs->lookup(to);
      if (c && pair) c->send(pair->first, pair->second, packets, segment);
    };
    hooks.url_of = [addrs](const asio::ip::udp::endpoint& addr) -> std::optional<std::string> {
      if (auto pair = addrs->lookup(addr)) return pair->first;
      return std::nullopt;
    };
    punch::Puncher::Config pc;
    pc.engine = ep->engine_;
    pc.secretKey = config.secretKey;
    pc.publicKey = ep->engine_->public_key();
    pc.candidates = [weak]() -> std::vector<asio::ip::udp::endpoint> {
      auto e = weak.lock();
      if (!e || !e->bound_.load(std::memory_order_acquire)) return {};
      return parse_addrs(e->addr_info().direct);
    };
    pc.peerOf = [addrs](const asio::ip::udp::endpoint& addr) -> std::optional<std::string> {
      if (auto pair = addrs->lookup(addr)) return pair->second;
      return std::nullopt;
    };
    pc.discoveredChanged = [weak] {
      if (auto e = weak.lock()) e->publish();
    };
    ep->puncher_ = punch::Puncher::start(std::move(pc));
    std::weak_ptr<punch::Puncher> puncher = ep->puncher_;
    hooks.stun = [puncher](size_t socket, const asio::ip::udp::endpoint& from, std::string_view packet) {
      auto p = puncher.lock();
      return p && p->on_stun(socket, from, packet);
    };
    hooks.punch = [puncher](size_t socket, const asio::ip::udp::endpoint& from, std::string_view packet) {
      if (auto p = puncher.lock()) p->on_punch(socket, from, packet);
    };
    ep->engine_->set_relay_hooks(std::move(hooks));
    ep->puncher_->set_discovery_targets(co_await discovery_targets(*ep->relays_));
  }
  if (config.rtc) {
    rtc::hub::HubSettings hs;
    hs.port = config.rtc->rtcPort;
    hs.stunServers = config.rtc->rtcStunServers;
    hs.externalOnly = config.rtc->rtcExternalOnly;
    try {
      try {
        ep->hub_ = rtc::hub::Hub::bind(hs, config.bindIps);
      } catch (const error::LinkError& e) {
        if (hs.port == 0) throw;
        log::log(log::LogLevel::warn, std::string("link: ") + e.what() + "; rtc on another port");
        hs.port = 0;
        ep->hub_ = rtc::hub::Hub::bind(hs, config.bindIps);
      }
    } catch (...) {
      ep->close();
      throw;
    }
  }
  ep->bound_.store(true, std::memory_order_release);
  // What the relays and the puncher found while bind was still filling in is published now.
  ep->publish();
  co_return ep;
}

Endpoint::~Endpoint() { close(); }

void Endpoint::close() {
  if (hub_) hub_->close();
  if (puncher_) puncher_->stop();
  // The engine first: its lanes have sent what they were asked before (a session's close),
  // and the relays still take it.
  if (engine_) engine_->shutdown();
  if (relayClient_) relayClient_->stop();
  addrs_.close();
}

asio::awaitable<void> Endpoint::closed_relays() {
  if (relayClient_) co_await relayClient_->wait_ended(relay::RelayClient::kLastWriteSeconds + 0.5);
}

std::string Endpoint::id() const { return kelo::hexEncode(engine_->public_key()); }

uint16_t Endpoint::port() const {
  for (auto& ep : engine_->local_endpoints())
    if (ep.address().is_v4()) return ep.port();
  return 0;
}

AddrInfo Endpoint::addr_info() const {
  AddrInfo a;
  a.id = id();
  // Every configured relay stands in the record until one is up; then the home relay alone.
  if (auto home = home_relay()) {
    a.relays.push_back(*home);
  } else if (relays_) {
    for (auto& r : *relays_) a.relays.push_back(r.url);
  }
  a.direct = directAddresses(engine_->local_endpoints());
  auto add = [&](const asio::ip::udp::endpoint& e) {
    std::string text = path::socket_text(e.address(), e.port());
    if (std::find(a.direct.begin(), a.direct.end(), text) == a.direct.end()) a.direct.push_back(text);
  };
  if (puncher_)
    for (auto& d : puncher_->discovered()) add(d);
  std::lock_guard lock(externalMutex_);
  for (auto& e : external_) {
    std::string text = path::socket_text(e.address(), e.port());
    if (std::find(a.direct.begin(), a.direct.end(), text) == a.direct.end()) a.direct.push_back(text);
  }
  return a;
}

std::optional<std::string> Endpoint::home_relay() const {
  if (!relayClient_) return std::nullopt;
  return relayClient_->home();
}

void Endpoint::publish() {
  if (!bound_.load(std::memory_order_acquire) || is_closed()) return;
  // Two changes at once must not both see the old record and publish the new one twice.
  std::lock_guard lock(publishMutex_);
  AddrInfo now = addr_info();
  if (!(now == addrs_.get())) addrs_.set(std::move(now));
}

void Endpoint::add_external_addr(const asio::ip::udp::endpoint& addr) {
  if (is_closed()) return;
  {
    std::lock_guard lock(externalMutex_);
    if (std::find(external_.begin(), external_.end(), addr) != external_.end()) return;
    external_.push_back(addr);
  }
  publish();
}

bool Endpoint::remove_external_addr(const asio::ip::udp::endpoint& addr) {
  if (is_closed()) return false;
  {
    std::lock_guard lock(externalMutex_);
    auto it = std::find(external_.begin(), external_.end(), addr);
    if (it == external_.end()) return false;
    external_.erase(it);
  }
  publish();
  return true;
}

void Endpoint::network_changed() {
  if (hub_) hub_->network_changed();
  if (puncher_) puncher_->network_changed();
  publish();
}

bool Endpoint::add_rtc_external_addr(const asio::ip::udp::endpoint& addr) {
  if (!hub_) return false;
  hub_->addresses().add_external(addr);
  return true;
}

bool Endpoint::remove_rtc_external_addr(const asio::ip::udp::endpoint& addr) {
  return hub_ && hub_->addresses().remove_external(addr);
}

binding::Binding Endpoint::binding(std::string_view identityKey) const {
  return binding::sign_binding(identityKey, engine_->public_key());
}

path::Iface Endpoint::iface() const { return iface_->value.load(); }

void Endpoint::set_iface(path::Iface iface) { iface_->value.store(iface); }

asio::awaitable<transport::ConnPtr> Endpoint::connect(const AddrInfo& target, cc::TargetBitrate cell, bool holdMoves) {
  std::string key = binding::parse_endpoint_id(target.id);
  auto addrs = parse_addrs(target.direct);
  auto relays = parse_relays(target.relays);
  if (addrs.empty() && relays.empty())
    throw LinkError(ErrorKind::Connect, "no address for " + kelo::escapeForLog(target.id, 64));
  // Every way at once: a peer reachable only through a relay is not kept waiting for direct
  // addresses that never answer. Each attempt owns what it uses, as it may outlive the dial.
  std::vector<DialAttempt> attempts;
  auto engine = engine_;
  for (auto& a : addrs)
    attempts.push_back({false, [engine, a, key, cell]() { return engine->connect(a, key, cell); }});
  for (auto& url : relays) {
    std::optional<RelayConfig> mine;
    if (relays_)
      for (auto& r : *relays_)
        if (r.url == url) mine = r;
    auto client = relayClient_;
    auto relayAddrs = relayAddrs_;
    std::weak_ptr<punch::Puncher> puncher = puncher_;
    attempts.push_back({true, [engine, client, relayAddrs, puncher, mine, url, key, cell, holdMoves]() -> asio::awaitable<transport::ConnPtr> {
                          if (!mine || !client)
                            throw LinkError(ErrorKind::Connect, "relay " + url + ": not one of this endpoint's relays");
                          // A relay of a new endpoint may still be dialling.
                          if (!co_await client->wait_up(url, kRelayWaitSeconds))
                            throw LinkError(ErrorKind::Connect, client->last_error(url).value_or(
                                                                    "relay " + relay::display_url(*mine) + ": not connected"));
                          auto addr = relayAddrs->addr_of(url, key);
                          // The relay may yet refuse this endpoint, its welcome still on the
                          // way: that ends the dial at once. A failed handshake is handed back,
                          // not thrown, as `||` would go on waiting for the refusal past a throw.
                          auto handshake = [&]() -> asio::awaitable<std::pair<transport::ConnPtr, std::exception_ptr>> {
                            try {
                              co_return std::pair<transport::ConnPtr, std::exception_ptr>{
                                  co_await engine->connect(addr, key, cell), nullptr};
                            } catch (...) {
                              co_return std::pair<transport::ConnPtr, std::exception_ptr>{nullptr, std::current_exception()};
                            }
                          };
                          auto raced = co_await (handshake() || client->wait_refused(url));
                          if (raced.index() == 1)
                            throw LinkError(ErrorKind::Connect, client->last_error(url).value_or(
                                                                    "relay " + relay::display_url(*mine) + ": not connected"));
                          auto [conn, failed] = std::get<0>(std::move(raced));
                          if (failed) std::rethrow_exception(failed);
                          if (auto q = std::dynamic_pointer_cast<transport::quic::QuicConnection>(conn); q && holdMoves)
                            q->hold_moves();
                          // Punching starts with the handshake done: the peer answers with its
                          // candidates, and the move waits for the handshake's confirmation
                          // (and the hold's end).
                          if (auto p = puncher.lock()) p->offer(addr);
                          co_return conn;
                        }});
  }
  co_return co_await race_dial(std::move(attempts));
}

asio::awaitable<std::optional<transport::quic::Incoming>> Endpoint::accept() {
  // A relayed arrival's punching starts with its dialler's candidates: nothing to do here.
  co_return co_await engine_->accept();
}

}  // namespace kk_link::endpoint
