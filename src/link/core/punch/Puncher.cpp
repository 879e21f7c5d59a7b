#include "link/core/punch/Puncher.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <gnutls/crypto.h>

#include "base/text/Encoding.h"
#include "link/core/LinkError.h"
#include "link/core/Log.h"
#include "link/core/async/Runtime.h"
#include "link/core/endpoint/Path.h"
#include "link/core/punch/Discovery.h"
#include "link/core/quic/QuicConnection.h"

namespace kk_link::punch {

using asio::ip::udp;
using transport::quic::is_relay_addr;
using transport::quic::kRelayed;

namespace {

// Probes older than this can no longer be answered usefully.
constexpr double kProbeLifeSeconds = 10;
constexpr size_t kMaxProbes = 4096;
// How long a dialler's offer after a network change waits for discovery at most.
constexpr double kDiscoveryWaitSeconds = 2.0;

std::string text(const udp::endpoint& ep) { return path::socket_text(ep.address(), ep.port()); }

}  // namespace

Puncher::Puncher(Config config) : config_(std::move(config)) {}

std::shared_ptr<Puncher> Puncher::start(Config config) {
  auto p = std::shared_ptr<Puncher>(new Puncher(std::move(config)));
  if (auto e = p->engineRef()) {
    p->timer_ = std::make_unique<asio::steady_timer>(e->io());
    p->post([](Puncher& self) { self.armTick(); });
  }
  return p;
}

void Puncher::stop() {
  post([](Puncher& self) {
    self.stopped_ = true;
    if (self.timer_) self.timer_->cancel();
  });
}

void Puncher::post(std::function<void(Puncher&)> f) {
  auto e = engineRef();
  if (!e || e->stopped()) return;
  asio::post(e->io(), [self = shared_from_this(), f = std::move(f)] {
    if (!self->stopped_) f(*self);
  });
}

double Puncher::now() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void Puncher::armTick() {
  if (stopped_ || !timer_) return;
  timer_->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(config_.pingSeconds)));
  timer_->async_wait([weak = weak_from_this()](std::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->stopped_) return;
    self->tick();
    self->armTick();
  });
}

std::optional<std::pair<size_t, udp::endpoint>> Puncher::socketFor(const udp::endpoint& to) const {
  auto e = engineRef();
  if (!e) return std::nullopt;
  return e->socket_for(to);
}

void Puncher::offer(const udp::endpoint& relayAddr) {
  post([relayAddr](Puncher& self) {
    auto e = self.engineRef();
    auto conn = e ? e->connection_at(relayAddr) : nullptr;
    auto key = self.config_.peerOf ? self.config_.peerOf(relayAddr) : std::nullopt;
    if (!conn || !key) return;
    Peer& peer = self.peers_[relayAddr];
    // A new connection to the same peer starts afresh: nothing of the last one's punching
    // (its path, its pings, its timers) carries over.
    if (peer.conn.lock() != conn) peer = Peer{};
    peer.conn = conn;
    peer.key = *key;
    peer.dialler = !e->config().server;
    self.reoffer(relayAddr, peer);
  });
}

void Puncher::reoffer(const udp::endpoint& relayAddr, Peer& peer) {
  peer.lastOffer = now();
  ++peer.rounds;
  sendCandidates(relayAddr);
}

void Puncher::sendCandidates(const udp::endpoint& relayAddr) {
  auto e = engineRef();
  if (!e) return;
  PunchPacket p;
  p.type = PunchType::candidates;
  p.sender = config_.publicKey;
  p.tx = new_tx();
  for (auto& c : config_.candidates ? config_.candidates() : std::vector<udp::endpoint>{}) {
    if (p.addrs.size() == kMaxCandidates) break;
    if (c.address().is_unspecified() || c.port() == 0 || is_relay_addr(c.address())) continue;
    if (std::find(p.addrs.begin(), p.addrs.end(), c) == p.addrs.end()) p.addrs.push_back(c);
  }
  e->send_raw(kRelayed, relayAddr, encode(p, config_.secretKey));
}

std::optional<TxId> Puncher::ping(const udp::endpoint& relayAddr, size_t socket, const udp::endpoint& to, int hops) {
  auto e = engineRef();
  if (!e) return std::nullopt;
  if (probes_.size() >= kMaxProbes) probes_.erase(probes_.begin());
  PunchPacket p;
  p.type = PunchType::ping;
  p.sender = config_.publicKey;
  p.tx = new_tx();
  p.addrs = {to};
  probes_[p.tx] = Probe{relayAddr, socket, to, now()};
  e->send_raw(socket, to, encode(p, config_.secretKey), hops);
  return p.tx;
}

void Puncher::pingAll(const udp::endpoint& relayAddr, Peer& peer, int hops) {
  peer.lastRetry = now();
  for (auto& to : peer.theirs) {
    auto s = socketFor(to);
    if (s) ping(relayAddr, s->first, to, hops);
  }
}

void Puncher::on_punch(size_t socket, const udp::endpoint& from, std::string_view packet) {
  PunchPacket p;
  try {
    p = decode(packet);
  } catch (const error::LinkError& e) {
    log::log(log::LogLevel::debug, "link: ignored from " + text(from) + ": " + e.message());
    return;
  }
  if (p.type == PunchType::candidates) {
    // Candidates travel only over the relay, from the peer the relay names.
    if (socket != kRelayed) return;
    auto e = engineRef();
    auto conn = e ? e->connection_at(from) : nullptr;
    if (!conn) return;
    // The connection's TLS handshake proved its peer's key: the candidates must be signed by it.
    if (std::string id = conn->remote_id(); id != kelo::hexEncode(p.sender)) {
      // An arrival's candidates can overtake the last packet of its handshake (handled on
      // another lane), which names the peer's key: they are read again once it is done.
      static const std::string unknown = kelo::hexEncode(std::string(32, '\0'));
      if (id == unknown)
        asio::co_spawn(
            runtime::runtime().executor(),
            [](std::shared_ptr<transport::quic::QuicConnection> c, std::weak_ptr<Puncher> weak, udp::endpoint at,
               std::string bytes) -> asio::awaitable<void> {
              if (co_await transport::quic::handshake_of(c)) co_return;
              if (auto self = weak.lock())
                self->post([at, bytes](Puncher& again) { again.on_punch(kRelayed, at, bytes); });
            }(conn, weak_from_this(), from, std::string(packet)),
            asio::detached);
      return;
    }
    auto [it, fresh] = peers_.try_emplace(from);
    Peer& peer = it->second;
    if (!fresh && peer.conn.lock() != conn) {
      peer = Peer{};
      fresh = true;
    }
    peer.conn = conn;
    peer.key = p.sender;
    peer.theirs = p.addrs;
    if (fresh) peer.dialler = !e->config().server;
    // A peer that repeats its candidates gets one round of pings (and of ours) a second at most.
    bool due = fresh || now() - peer.lastRetry >= 1.0;
    if (!peer.dialler) {
      // The side that did not offer answers with its own candidates, again when the offer is
      // repeated (the answer may have been lost); its router opens before the answer goes.
      if (!due) return;
      pingAll(from, peer, config_.openingHops);
      if (peer.rounds++ > 0) pingAll(from, peer);
      sendCandidates(from);
      return;
    }
    // The answer to our offer: the peer's router lets our pings in by now.
    if (fresh) sendCandidates(from);
    if (due) pingAll(from, peer);
    return;
  }
  if (socket == kRelayed) return;
  // Only peers with a connection get an answer, or move anything.
  Peer* known = nullptr;
  const udp::endpoint* knownAddr = nullptr;
  for (auto& [addr, peer] : peers_)
    if (peer.key == p.sender && !peer.conn.expired()) {
      known = &peer;
      knownAddr = &addr;
    }
  if (!known) return;
  if (p.type == PunchType::ping) {
    PunchPacket pong;
    pong.type = PunchType::pong;
    pong.sender = config_.publicKey;
    pong.tx = p.tx;
    pong.addrs = {from};
    if (auto e = engineRef()) e->send_raw(socket, from, encode(pong, config_.secretKey));
    // The peer's ping got through, so its NAT now lets ours through the other way: a dialler
    // still on the relay pings back at once instead of waiting for its next round, and takes
    // the path without waiting for the pong (QUIC validates it before the move).
    auto conn = known->conn.lock();
    if (known->dialler && !known->best && conn && is_relay_addr(conn->remote_address().address())) {
      ping(*knownAddr, socket, from);
      if (auto s = socketFor(from)) choose(*knownAddr, *known, s->second, from, "pings", -1);
    }
    return;
  }
  onPong(p, socket, from);
}

void Puncher::onPong(const PunchPacket& p, size_t socket, const udp::endpoint& from) {
  auto probe = probes_.find(p.tx);
  if (probe == probes_.end() || probe->second.socket != socket) return;
  Probe pr = probe->second;
  probes_.erase(probe);
  auto it = peers_.find(pr.relayAddr);
  if (it == peers_.end() || it->second.key != p.sender) return;
  Peer& peer = it->second;
  double rtt = now() - pr.sentAt;
  if (peer.keepAlive && *peer.keepAlive == p.tx) {
    peer.keepAlive.reset();
    peer.missed = 0;
    return;
  }
  if (!peer.dialler) return;
  // The first pong of a round of pings is the path with the lowest round-trip time.
  if (auto s = socketFor(from)) choose(pr.relayAddr, peer, s->second, from, "answers", rtt);
}

void Puncher::choose(const udp::endpoint& relayAddr, Peer& peer, const udp::endpoint& local, const udp::endpoint& from,
                     const char* how, double rtt) {
  if (peer.best) return;
  log::log(log::LogLevel::debug, "link: " + text(from) + " " + how +
                                     (rtt >= 0 ? " in " + std::to_string(int(rtt * 1000)) + " ms" : ""));
  peer.best = std::make_pair(local, from);
  moveIfCan(relayAddr, peer);
}

void Puncher::moveIfCan(const udp::endpoint& relayAddr, Peer& peer) {
  auto conn = peer.conn.lock();
  if (!peer.best || !conn || conn->ended()) return;
  // Only a relayed connection moves: a direct or punched one is already as good.
  if (!is_relay_addr(conn->remote_address().address())) {
    peer.best.reset();
    return;
  }
  // Before the handshake is confirmed (or while another path is validated) the move waits.
  if (conn->migrate(peer.best->first, peer.best->second)) {
    peer.best.reset();
    return;
  }
  // The peer's pings can come before the confirmation does (or before the session opened):
  // the move starts with it, not at the next tick.
  if (!conn->movable() && !peer.awaitingConfirm) {
    peer.awaitingConfirm = true;
    conn->when_movable([weak = weak_from_this(), relayAddr] {
      if (auto self = weak.lock())
        self->post([relayAddr](Puncher& p) {
          auto it = p.peers_.find(relayAddr);
          if (it == p.peers_.end()) return;
          it->second.awaitingConfirm = false;
          p.moveIfCan(relayAddr, it->second);
        });
    });
  }
}

void Puncher::tick() {
  double t = now();
  std::erase_if(probes_, [&](const auto& kv) { return t - kv.second.sentAt > kProbeLifeSeconds; });
  for (auto it = peers_.begin(); it != peers_.end();) {
    auto conn = it->second.conn.lock();
    if (!conn || conn->ended()) {
      it = peers_.erase(it);
      continue;
    }
    Peer& peer = it->second;
    const udp::endpoint& relayAddr = it->first;
    if (peer.dialler && !conn->migrating()) {
      auto remote = conn->remote_address();
      if (is_relay_addr(remote.address())) {
        peer.keepAlive.reset();
        peer.missed = 0;
        double wait = std::min(config_.retrySeconds * double(1 << std::min(std::max(peer.rounds - 1, 0), 16)),
                               config_.maxRetrySeconds);
        if (peer.best) {
          moveIfCan(relayAddr, peer);
        } else if (peer.offerWhenDiscovered) {
          // Discovery did not answer: the candidates we have.
          if (t - lastDiscovery_ >= kDiscoveryWaitSeconds) {
            peer.offerWhenDiscovered = false;
            reoffer(relayAddr, peer);
          }
        } else if (t - peer.lastOffer >= wait) {
          // Our offer, its answer or the pings were lost, or a router dropped them: another
          // round, in the same order (the peer's router opens first).
          reoffer(relayAddr, peer);
        }
      } else {
        if (peer.keepAlive) ++peer.missed;
        if (peer.missed >= config_.missedPings) {
          // The punched path stopped answering: back to the relay before QUIC times out.
          peer.missed = 0;
          peer.keepAlive.reset();
          peer.lastOffer = t;
          conn->migrate(transport::quic::relay_local(), relayAddr, true);
        } else if (auto s = socketFor(remote)) {
          peer.keepAlive = ping(relayAddr, s->first, remote);
        }
      }
    }
    ++it;
  }
  if (!targets_.empty() && t - lastDiscovery_ >= config_.rediscoverSeconds) discover();
  // Discovery unanswered: ask again at the next tick, a few times.
  else if (!discovering_.empty() && t - lastDiscovery_ >= 1.0 && t - lastDiscovery_ < 4.0) discover();
}

void Puncher::set_discovery_targets(std::vector<udp::endpoint> targets) {
  post([targets = std::move(targets)](Puncher& self) {
    self.targets_ = targets;
    self.discover();
  });
}

void Puncher::network_changed() {
  post([](Puncher& self) {
    self.discover();
    // The old mappings may be gone: a dialler still on its relay offers again from the new
    // network as soon as discovery names its new address (the peer must open its router
    // toward that one before our pings come), its rounds counted afresh.
    for (auto& [addr, peer] : self.peers_) {
      auto conn = peer.conn.lock();
      if (peer.dialler && conn && is_relay_addr(conn->remote_address().address())) {
        peer.offerWhenDiscovered = true;
        peer.rounds = 0;
      }
    }
  });
}

void Puncher::discover() {
  auto e = engineRef();
  if (!e) return;
  if (lastDiscovery_ < now() - 4.0) discovering_.clear();
  lastDiscovery_ = now();
  for (auto& target : targets_) {
    auto s = socketFor(target);
    if (!s) continue;
    rtc::TransactionId tx;
    gnutls_rnd(GNUTLS_RND_NONCE, tx.data(), tx.size());
    discovering_[tx] = s->first;
    auto req = binding_request(tx);
    e->send_raw(s->first, target, std::string(req.begin(), req.end()));
  }
}

bool Puncher::on_stun(size_t socket, const udp::endpoint&, std::string_view packet) {
  auto answer = read_binding_response(rtc::ByteView(reinterpret_cast<const uint8_t*>(packet.data()), packet.size()));
  if (!answer) return false;
  auto it = discovering_.find(answer->first);
  if (it == discovering_.end() || it->second != socket) return false;
  discovering_.erase(it);
  udp::endpoint mapped(path::unmap(answer->second.address()), answer->second.port());
  bool changed;
  {
    std::lock_guard lock(discoveredMutex_);
    auto& slot = discovered_[socket];
    changed = slot != mapped;
    slot = mapped;
  }
  if (changed && config_.discoveredChanged) config_.discoveredChanged();
  for (auto& [addr, peer] : peers_)
    if (peer.offerWhenDiscovered) {
      peer.offerWhenDiscovered = false;
      reoffer(addr, peer);
    }
  return true;
}

std::vector<udp::endpoint> Puncher::discovered() const {
  std::lock_guard lock(discoveredMutex_);
  std::vector<udp::endpoint> out;
  for (auto& [socket, ep] : discovered_)
    if (std::find(out.begin(), out.end(), ep) == out.end()) out.push_back(ep);
  return out;
}

}  // namespace kk_link::punch
