#include "link/core/quic/QuicEngine.h"

#include <algorithm>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <gnutls/crypto.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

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
#include "link/core/punch/PunchPacket.h"
#include "link/core/rtc/Stun.h"
#include "link/core/quic/QuicConnection.h"
#include "link/core/async/Runtime.h"

namespace kk_link::transport::quic {

using error::ErrorKind;
using error::LinkError;

// One recvmmsg's worth of receive buffers of a socket.
struct Engine::RecvSlot {
  // Large enough for any UDP payload: a cut datagram would be dropped.
  std::array<std::array<uint8_t, 65536>, kRecvBatch> bufs;
  std::array<sockaddr_storage, kRecvBatch> addrs;
  std::array<iovec, kRecvBatch> iov;
  std::array<mmsghdr, kRecvBatch> msgs;
};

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
    auto local = sock->local_endpoint(ec);
    if (ec) local = plan.local;
    e->sockets_.push_back(std::move(sock));
    e->locals_.push_back(local);
    // Left unfilled: only the bytes a datagram brings are ever touched (2 MiB per socket else).
    e->slots_.push_back(std::make_unique_for_overwrite<RecvSlot>());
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
  touched_.clear();
  {
    std::lock_guard lock(incomingMutex_);
    incomingClosed_ = true;
    incoming_.clear();
  }
  incomingWake_->notify_one();
}

std::vector<asio::ip::udp::endpoint> Engine::local_endpoints() const { return locals_; }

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
    self->handlePacket(relay_local(), from, reinterpret_cast<const uint8_t*>(packet.data()), packet.size(), kRelayed);
    self->endBatch();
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
  for (size_t i = 0; i < sockets_.size(); ++i) {
    if (locals_[i].protocol() != to.protocol()) continue;
    std::error_code ec;
    // UDP: a full socket buffer loses the packet, which the transport recovers like any loss.
    sockets_[i]->send_to(asio::buffer(data, len), to, 0, ec);
    return;
  }
}

void Engine::send_packets(const asio::ip::udp::endpoint& to, const uint8_t* data, size_t len, size_t segment) {
  if (len <= segment || is_relay_addr(to.address()) || config_.lossRate > 0 || config_.delay.count() > 0) {
    // One QUIC packet per relay frame, and the impairment decides packet by packet.
    for (size_t off = 0; off < len; off += segment) send_packet(to, data + off, std::min(segment, len - off));
    return;
  }
  int fd = -1;
  for (size_t i = 0; i < sockets_.size() && fd < 0; ++i)
    if (locals_[i].protocol() == to.protocol()) fd = sockets_[i]->native_handle();
  if (fd < 0) return;
  if (gso_) {
    // One send carries at most one UDP datagram's worth before the kernel cuts it: 64
    // segments, 65,507 bytes in all (the IPv4 limit, under IPv6's).
    size_t perSend = std::min<size_t>(64, 65'507 / segment) * segment;
    size_t off = 0;
    for (; off < len && gso_; off += perSend) {
      size_t n = std::min(perSend, len - off);
      if (n <= segment) {
        sendNow(to, data + off, n);
        continue;
      }
      iovec iov{const_cast<uint8_t*>(data + off), n};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
      msghdr msg{};
      msg.msg_name = const_cast<sockaddr*>(to.data());
      msg.msg_namelen = socklen_t(to.size());
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      uint16_t seg = uint16_t(segment);
      std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
      ssize_t sent;
      do sent = ::sendmsg(fd, &msg, 0);
      while (sent < 0 && errno == EINTR);
      // A full socket buffer loses the batch like any loss. A kernel or device without
      // segmentation offload says so once: this batch and every later one go without it.
      if (sent >= 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) continue;
      gso_ = false;
      break;
    }
    if (off >= len) return;
    data += off;
    len -= off;
  }
  constexpr size_t kMax = 64;
  std::array<iovec, kMax> iov;
  std::array<mmsghdr, kMax> msgs;
  for (size_t base = 0; base < len; base += kMax * segment) {
    size_t count = 0;
    for (size_t off = base; off < len && count < kMax; off += segment, ++count) {
      iov[count] = iovec{const_cast<uint8_t*>(data + off), std::min(segment, len - off)};
      msgs[count] = mmsghdr{};
      msgs[count].msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
      msgs[count].msg_hdr.msg_namelen = socklen_t(to.size());
      msgs[count].msg_hdr.msg_iov = &iov[count];
      msgs[count].msg_hdr.msg_iovlen = 1;
    }
    size_t done = 0;
    while (done < count) {
      int n = ::sendmmsg(fd, msgs.data() + done, unsigned(count - done), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += size_t(n);
    }
  }
}

void Engine::touch(std::shared_ptr<QuicConnection> c) { touched_.push_back(std::move(c)); }

void Engine::endBatch() {
  // A connection touched while this batch's connections run waits for the next batch's end,
  // which its own post brings.
  auto touched = std::move(touched_);
  touched_.clear();
  for (auto& c : touched) c->after_batch();
}

void Engine::receiveOn(size_t i) {
  sockets_[i]->async_wait(asio::socket_base::wait_read, [this, i](std::error_code ec) {
    if (ec == asio::error::operation_aborted || stopped_) return;
    if (!ec) drain(i);
    receiveOn(i);
  });
}

void Engine::drain(size_t i) {
  auto& b = *slots_[i];
  int fd = sockets_[i]->native_handle();
  // A few batches at most before the other sockets and the posted work get their turn.
  for (int round = 0; round < 4 && !stopped_; ++round) {
    for (size_t k = 0; k < kRecvBatch; ++k) {
      b.iov[k] = iovec{b.bufs[k].data(), b.bufs[k].size()};
      b.msgs[k] = mmsghdr{};
      b.msgs[k].msg_hdr.msg_name = &b.addrs[k];
      b.msgs[k].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      b.msgs[k].msg_hdr.msg_iov = &b.iov[k];
      b.msgs[k].msg_hdr.msg_iovlen = 1;
    }
    int n = ::recvmmsg(fd, b.msgs.data(), unsigned(kRecvBatch), MSG_DONTWAIT, nullptr);
    if (n <= 0) break;
    for (int k = 0; k < n && !stopped_; ++k) {
      const msghdr& h = b.msgs[size_t(k)].msg_hdr;
      if (h.msg_flags & MSG_TRUNC) continue;
      asio::ip::udp::endpoint from;
      if (h.msg_namelen > from.capacity()) continue;
      std::memcpy(from.data(), &b.addrs[size_t(k)], h.msg_namelen);
      from.resize(h.msg_namelen);
      onPacket(i, from, b.bufs[size_t(k)].data(), b.msgs[size_t(k)].msg_len);
    }
    if (size_t(n) < kRecvBatch) break;
  }
  endBatch();
}

void Engine::inject_packet(size_t socket, const asio::ip::udp::endpoint& from, std::string_view datagram) {
  if (socket >= sockets_.size() || stopped()) return;
  std::promise<void> handled;
  asio::post(io_, [&] {
    if (!stopped()) {
      onPacket(socket, from, reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size());
      endBatch();
    }
    handled.set_value();
  });
  handled.get_future().wait();
}

void Engine::onPacket(size_t socket, const asio::ip::udp::endpoint& from, const uint8_t* data, size_t len) {
  // Relayed addresses arrive only through a relay; one on the wire is forged.
  if (is_relay_addr(path::unmap(from.address()))) return;
  handlePacket(locals_[socket], from, data, len, socket);
}

std::shared_ptr<QuicConnection> Engine::connection_at(const asio::ip::udp::endpoint& remote) const {
  for (auto& [id, c] : cids_)
    if (!c->ended() && c->remote_address() == remote) return c;
  return nullptr;
}

std::optional<std::pair<size_t, asio::ip::udp::endpoint>> Engine::socket_for(const asio::ip::udp::endpoint& to) const {
  for (size_t i = 0; i < locals_.size(); ++i)
    if (locals_[i].protocol() == to.protocol()) return std::make_pair(i, locals_[i]);
  return std::nullopt;
}

void Engine::send_raw(size_t socket, const asio::ip::udp::endpoint& to, std::string packet) {
  if (stopped()) return;
  auto self = shared_from_this();
  asio::post(io_, [self, socket, to, packet = std::move(packet)] {
    if (self->stopped()) return;
    if (is_relay_addr(to.address())) {
      self->sendNow(to, reinterpret_cast<const uint8_t*>(packet.data()), packet.size());
      return;
    }
    if (socket >= self->sockets_.size()) return;
    std::error_code ec;
    self->sockets_[socket]->send_to(asio::buffer(packet), to, 0, ec);
  });
}

void Engine::handlePacket(const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& from,
                          const uint8_t* data, size_t len, size_t socket) {
  // An empty datagram is nothing to anyone (and ngtcp2's header reader asserts on one).
  if (len == 0) return;
  // The connection id decides first: ngtcp2 greases the fixed bit, so the first byte cannot
  // tell a QUIC packet from anything else on the socket.
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, QuicConnection::kCidLen);
  if (rv == 0) {
    std::string dcid(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
    if (auto it = cids_.find(dcid); it != cids_.end()) {
      auto c = it->second;
      c->on_packet(local, from, data, len);
      return;
    }
  }
  if (otherPacket(socket, from, data, len)) return;
  if (rv == 0 && config_.server) acceptNew(local, from, data, len, socket);
}

bool Engine::otherPacket(size_t socket, const asio::ip::udp::endpoint& from, const uint8_t* data, size_t len) {
  std::string_view packet(reinterpret_cast<const char*>(data), len);
  auto hooks = relay_hooks();
  // Then answers to our own address discovery (cookie and a pending transaction id decide):
  // any other STUN goes on as a possible QUIC packet.
  if (socket != kRelayed && hooks && hooks->stun && rtc::Stun::looks_like(rtc::ByteView(data, len)) &&
      hooks->stun(socket, from, packet))
    return true;
  if (punch::looks_like(packet)) {
    if (hooks && hooks->punch) hooks->punch(socket, from, packet);
    return true;
  }
  return false;
}

void Engine::acceptNew(const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& from, const uint8_t* data,
                       size_t len, size_t socket) {
  bool relayed = socket == kRelayed;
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
    for (auto& ep : self->locals_) {
      if (found) break;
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
