#include "link/core/quic/QuicEngine.h"

#include <algorithm>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <gnutls/crypto.h>

#include <asio/co_spawn.hpp>
#include <asio/ip/v6_only.hpp>
#include <set>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <future>
#include <asio/use_future.hpp>

#include "link/core/LinkError.h"
#include "link/core/Log.h"
#include "link/core/async/OneShot.h"
#include "link/core/endpoint/Path.h"
#include "link/core/quic/QuicConnection.h"
#include "link/core/async/Runtime.h"

namespace kk_link::transport::quic {

using error::ErrorKind;
using error::LinkError;

Engine::Engine(Config config) : config_(std::move(config)) {}

std::shared_ptr<Engine> Engine::start(Config config) {
  auto e = std::shared_ptr<Engine>(new Engine(std::move(config)));
  e->identity_ = std::make_unique<TlsIdentity>(e->config_.secretKey);
  e->resetSecret_.resize(32);
  gnutls_rnd(GNUTLS_RND_KEY, e->resetSecret_.data(), 32);
  for (const auto& plan : e->config_.sockets) {
    auto sock = std::make_unique<asio::ip::udp::socket>(e->io_);
    std::error_code ec;
    sock->open(plan.local.protocol(), ec);
    if (!ec && plan.local.address().is_v6()) sock->set_option(asio::ip::v6_only(true), ec);
    if (!ec) sock->bind(plan.local, ec);
    if (ec) {
      if (plan.required)
        throw LinkError(ErrorKind::Bind, plan.local.address().to_string() + " port " +
                                             std::to_string(plan.local.port()) + ": " + ec.message());
      continue;
    }
    sock->non_blocking(true, ec);
    asio::socket_base::receive_buffer_size rcv(4 << 20);
    sock->set_option(rcv, ec);
    asio::socket_base::send_buffer_size snd(4 << 20);
    sock->set_option(snd, ec);
    e->sockets_.push_back(std::move(sock));
    e->slots_.push_back(std::make_unique<RecvSlot>());
  }
  if (e->sockets_.empty()) throw LinkError(ErrorKind::Bind, "no socket could be bound");
  for (size_t i = 0; i < e->sockets_.size(); ++i) e->receiveOn(i);
  e->thread_ = std::thread([raw = e.get()] {
    runtime::nameThisThread("kk-link-io");
    auto work = asio::make_work_guard(raw->io_);
    for (;;) {
      try {
        raw->io_.run();
        return;
      } catch (const std::exception& ex) {
        log::log(log::LogLevel::error, std::string("link: endpoint task failed: ") + ex.what());
      }
    }
  });
  // The runtime's stop ends this endpoint first, so its thread never outlives main.
  e->stopHook_ = runtime::on_shutdown([weak = std::weak_ptr<Engine>(e)] {
    if (auto self = weak.lock()) self->shutdown();
  });
  return e;
}

Engine::~Engine() { shutdown(); }

void Engine::shutdown() {
  if (stopped_.exchange(true)) return;
  if (!thread_.joinable()) return;  // start() failed before the thread ran
  runtime::forget_shutdown(stopHook_);
  std::promise<void> done;
  asio::post(io_, [this, &done] {
    std::set<QuicConnection*> seen;
    auto conns = cids_;
    for (auto& [id, c] : conns) {
      if (!seen.insert(c.get()).second) continue;
      Ended e;
      e.reason = Ended::Reason::locallyClosed;
      c->end(e);
    }
    for (auto& s : sockets_) {
      std::error_code ec;
      s->close(ec);
    }
    done.set_value();
  });
  if (std::this_thread::get_id() != thread_.get_id()) done.get_future().wait();
  io_.stop();
  bool onThread = std::this_thread::get_id() == thread_.get_id();
  if (thread_.joinable()) {
    if (onThread) thread_.detach();
    else thread_.join();
  }
  // Handlers still queued hold their connections, which hold this engine: run them out (every
  // connection has ended, so they only return) to break that cycle.
  if (!onThread) {
    io_.restart();
    io_.poll();
  }
  cids_.clear();
  {
    std::lock_guard lock(incomingMutex_);
    incomingClosed_ = true;
    incoming_.clear();
  }
  incomingWake_->notify_one();
}

std::vector<asio::ip::udp::endpoint> Engine::local_endpoints() const {
  std::vector<asio::ip::udp::endpoint> out;
  for (auto& s : sockets_) {
    std::error_code ec;
    auto ep = s->local_endpoint(ec);
    if (!ec) out.push_back(ep);
  }
  return out;
}

bool is_relay_addr(const asio::ip::address& a) {
  if (!a.is_v6()) return false;
  auto b = a.to_v6().to_bytes();
  return b[0] == 0x01 && b[1] == 0 && std::all_of(b.begin() + 2, b.begin() + 8, [](uint8_t x) { return x == 0; });
}

asio::ip::udp::endpoint relay_local() {
  static const asio::ip::udp::endpoint local(asio::ip::make_address("100::"), 1);
  return local;
}

void Engine::set_relay_hooks(RelayHooks hooks) {
  std::lock_guard lock(hooksMutex_);
  hooks_ = std::make_shared<const RelayHooks>(std::move(hooks));
}

std::shared_ptr<const RelayHooks> Engine::relay_hooks() const {
  std::lock_guard lock(hooksMutex_);
  return hooks_;
}

void Engine::deliver_relayed(const asio::ip::udp::endpoint& from, std::string packet) {
  if (stopped() || !is_relay_addr(from.address())) return;
  auto self = shared_from_this();
  asio::post(io_, [self, from, packet = std::move(packet)] {
    if (self->stopped()) return;
    // One QUIC packet per relay frame: never split as a GSO batch would be.
    self->handlePacket(relay_local(), from, reinterpret_cast<const uint8_t*>(packet.data()), packet.size(), true);
  });
}

void Engine::add_cid(const std::string& cid, const std::shared_ptr<QuicConnection>& c) { cids_[cid] = c; }
void Engine::remove_cid(const std::string& cid) { cids_.erase(cid); }

void Engine::send_packet(const asio::ip::udp::endpoint& to, const uint8_t* data, size_t len) {
  if (config_.lossRate > 0) {
    impairState_ ^= impairState_ << 13;
    impairState_ ^= impairState_ >> 7;
    impairState_ ^= impairState_ << 17;
    if (double(impairState_ % 1'000'000) / 1e6 < config_.lossRate) return;
  }
  if (config_.delay.count() > 0) {
    auto timer = std::make_shared<asio::steady_timer>(io_, config_.delay);
    auto copy = std::make_shared<std::string>(reinterpret_cast<const char*>(data), len);
    timer->async_wait([this, timer, copy, to](std::error_code ec) {
      if (ec || stopped_) return;
      sendNow(to, reinterpret_cast<const uint8_t*>(copy->data()), copy->size());
    });
    return;
  }
  sendNow(to, data, len);
}

void Engine::sendNow(const asio::ip::udp::endpoint& to, const uint8_t* data, size_t len) {
  if (is_relay_addr(to.address())) {
    if (auto hooks = relay_hooks(); hooks && hooks->send)
      hooks->send(to, std::string_view(reinterpret_cast<const char*>(data), len));
    return;
  }
  for (auto& s : sockets_) {
    if (s->local_endpoint().protocol() != to.protocol()) continue;
    std::error_code ec;
    // UDP: a full socket buffer loses the packet, which the transport recovers like any loss.
    s->send_to(asio::buffer(data, len), to, 0, ec);
    return;
  }
}

void Engine::receiveOn(size_t i) {
  auto& slot = *slots_[i];
  sockets_[i]->async_receive_from(asio::buffer(slot.buf), slot.from, [this, i](std::error_code ec, size_t n) {
    if (ec == asio::error::operation_aborted || stopped_) return;
    if (!ec) onPacket(i, slots_[i]->from, slots_[i]->buf.data(), n);
    receiveOn(i);
  });
}

void Engine::inject_packet(size_t socket, const asio::ip::udp::endpoint& from, std::string_view datagram) {
  if (socket >= sockets_.size() || stopped()) return;
  std::promise<void> handled;
  asio::post(io_, [&] {
    if (!stopped()) onPacket(socket, from, reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size());
    handled.set_value();
  });
  handled.get_future().wait();
}

void Engine::onPacket(size_t socket, const asio::ip::udp::endpoint& from, const uint8_t* data, size_t len) {
  // Relayed addresses arrive only through a relay; one on the wire is forged.
  if (is_relay_addr(path::unmap(from.address()))) return;
  handlePacket(sockets_[socket]->local_endpoint(), from, data, len, false);
}

void Engine::handlePacket(const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& from,
                          const uint8_t* data, size_t len, bool relayed) {
  // An empty datagram is nothing to anyone (and ngtcp2's header reader asserts on one).
  if (len == 0) return;
  // The connection id decides first: ngtcp2 greases the fixed bit, so the first byte cannot
  // tell a QUIC packet from anything else on the socket.
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, QuicConnection::kCidLen);
  if (rv != 0) return;
  std::string dcid(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  if (auto it = cids_.find(dcid); it != cids_.end()) {
    auto c = it->second;
    c->on_packet(local, from, data, len);
    return;
  }
  if (!config_.server) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  // The guard decides at the first packet, before any state is kept for the peer.
  std::string remote = endpoint_text(from);
  // A relayed arrival has no address of its own: it counts by its endpoint id.
  std::optional<asio::ip::address> address;
  if (!relayed) address = path::unmap(from.address());
  if (relayed) {
    if (auto hooks = relay_hooks(); hooks && hooks->url_of)
      if (auto url = hooks->url_of(from)) remote = *url;
  }
  guard::PermitPtr permit;
  if (config_.guard) {
    auto admission = config_.guard->admit(address);
    if (auto* refusal = std::get_if<guard::Refusal>(&admission)) {
      log::log(log::LogLevel::debug, "link: ignored " + remote + ": " + guard::name(*refusal));
      return;
    }
    permit = std::move(std::get<guard::PermitPtr>(admission));
  }
  std::shared_ptr<QuicConnection> c;
  try {
    c = QuicConnection::make_server(shared_from_this(), local, from, hd);
  } catch (const std::exception& ex) {
    log::log(log::LogLevel::debug, std::string("link: incoming failed: ") + ex.what());
    return;
  }
  // The accept loop runs the handshake's deadline and the guard's eviction from here on.
  deliver_incoming({c, std::move(permit), address, remote});
  c->on_packet(local, from, data, len);
}

void Engine::deliver_incoming(Incoming in) {
  {
    std::lock_guard lock(incomingMutex_);
    if (incomingClosed_) return;
    incoming_.push_back(std::move(in));
  }
  incomingWake_->notify_one();
}

asio::awaitable<std::optional<Incoming>> Engine::accept() {
  auto wake = incomingWake_;
  for (;;) {
    {
      std::lock_guard lock(incomingMutex_);
      if (!incoming_.empty()) {
        Incoming in = std::move(incoming_.front());
        incoming_.pop_front();
        co_return in;
      }
      if (incomingClosed_) {
        wake->notify_one();
        co_return std::nullopt;
      }
    }
    co_await wake->notified();
  }
}

asio::awaitable<std::shared_ptr<Conn>> Engine::connect(asio::ip::udp::endpoint remote, std::string expectedKey,
                                                       cc::TargetBitrate target) {
  if (stopped_) throw LinkError(ErrorKind::Connect, "endpoint closed");
  auto made = std::make_shared<sync::OneShot<std::shared_ptr<QuicConnection>>>();
  auto failure = std::make_shared<std::string>();
  auto self = shared_from_this();
  asio::post(io_, [self, made, failure, remote, expectedKey, target]() mutable {
    asio::ip::udp::endpoint local;
    bool found = is_relay_addr(remote.address());
    if (found) local = relay_local();
    for (auto& s : self->sockets_) {
      if (found) break;
      auto ep = s->local_endpoint();
      if (ep.protocol() == remote.protocol()) {
        local = ep;
        found = true;
        break;
      }
    }
    if (!found) {
      *failure = "no socket for " + remote.address().to_string();
      made->set(nullptr);
      return;
    }
    try {
      auto c = QuicConnection::make_client(self, local, remote, std::move(expectedKey), std::move(target));
      c->flush();
      made->set(c);
    } catch (const std::exception& e) {
      *failure = e.what();
      made->set(nullptr);
    }
  });
  auto c = co_await made->wait();
  if (!c) throw LinkError(ErrorKind::Connect, *failure);
  auto err = co_await c->handshake().wait();
  if (err) throw LinkError(ErrorKind::Connect, *err);
  co_return c;
}

}  // namespace kk_link::transport::quic
