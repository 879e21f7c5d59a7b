#include "link/core/rtc/hub/Hub.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

#include "link/core/LinkError.h"
#include "link/core/Log.h"
#include "link/core/async/Runtime.h"
#include "link/core/rtc/hub/HubAddresses.h"

namespace kk_link::rtc::hub {

using error::ErrorKind;
using error::LinkError;

namespace {

constexpr int kSocketBuffer = 4'194'304;
constexpr size_t kBatch = 8;
constexpr size_t kSlice = 65'536;
constexpr auto kStunEvery = std::chrono::seconds(300);

void debug(const std::string& line) { log::log(log::LogLevel::debug, line); }

std::string ipText(const asio::ip::address& ip) { return ip.to_string(); }

SocketAddr fromSockaddr(const sockaddr_storage& s) {
  if (s.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&s);
    return {asio::ip::address_v4(ntohl(in->sin_addr.s_addr)), ntohs(in->sin_port)};
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(&s);
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), &in6->sin6_addr, 16);
  asio::ip::address_v6 v6(b);
  if (v6.is_v4_mapped()) return {asio::ip::make_address_v4(asio::ip::v4_mapped, v6), ntohs(in6->sin6_port)};
  return {v6, ntohs(in6->sin6_port)};
}

bool loopback(const asio::ip::address& ip) {
  return ip.is_v4() ? (ip.to_v4().to_uint() >> 24) == 127 : ip.to_v6().is_loopback();
}

}  // namespace

struct Hub::Sock {
  asio::ip::udp::socket socket;
  SocketAddr local;
  explicit Sock(asio::ip::udp::socket s) : socket(std::move(s)), local(socket.local_endpoint()) {}
  bool wildcard() const { return local.address().is_unspecified(); }
};

namespace {

std::shared_ptr<Hub::Sock> bindSock(const asio::ip::address& ip, uint16_t port) {
  asio::ip::udp::socket s(runtime::runtime().context());
  s.open(ip.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6());
  int one = 1;
  if (ip.is_v6()) {
    s.set_option(asio::ip::v6_only(true));
    setsockopt(s.native_handle(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
  } else {
    setsockopt(s.native_handle(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  }
  s.non_blocking(true);
  s.bind({ip, port});
  // A smaller buffer than asked is still a working socket.
  asio::error_code ignored;
  s.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ignored);
  s.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ignored);
  return std::make_shared<Hub::Sock>(std::move(s));
}

// Reads every datagram waiting on `sock` in batches and hands each to the hub.
asio::awaitable<void> recvLoop(std::weak_ptr<Hub> weak, std::shared_ptr<Hub::Sock> sock) {
  std::vector<uint8_t> buffer(kBatch * kSlice);
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iovs{};
  std::array<sockaddr_storage, kBatch> sources{};
  std::array<std::array<char, 128>, kBatch> controls{};
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (true) {
    asio::error_code ec;
    co_await sock->socket.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    auto hub = weak.lock();
    if (!hub || hub->closed() || ec == asio::error::operation_aborted) co_return;
    for (size_t i = 0; i < kBatch; ++i) {
      iovs[i] = {buffer.data() + i * kSlice, kSlice};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_name = &sources[i];
      msgs[i].msg_hdr.msg_namelen = sizeof sources[i];
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = controls[i].data();
      msgs[i].msg_hdr.msg_controllen = controls[i].size();
    }
    int n = recvmmsg(sock->socket.native_handle(), msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      log::log(log::LogLevel::warn, "link: rtc recv on " + addr_text(sock->local) + ": " + std::strerror(errno));
      hub.reset();
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    double now = hub->now();
    auto interfaces = hub->addresses().interfaces();
    for (int i = 0; i < n; ++i) {
      std::optional<asio::ip::address> dest;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info;
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          dest = asio::ip::address_v4(ntohl(info.ipi_addr.s_addr));
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
          in6_pktinfo info;
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          asio::ip::address_v6::bytes_type b;
          std::memcpy(b.data(), &info.ipi6_addr, 16);
          asio::ip::address_v6 v6(b);
          dest = v6.is_v4_mapped() ? asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, v6))
                                   : asio::ip::address(v6);
        }
      }
      if (!dest && !sock->wildcard()) dest = sock->local.address();
      if (!dest)
        for (const auto& ip : interfaces)
          if (ip.is_v4() == sock->local.address().is_v4()) {
            dest = ip;
            break;
          }
      if (!dest) continue;
      hub->dispatch(now, fromSockaddr(sources[i]), SocketAddr(*dest, sock->local.port()),
                    ByteView(buffer.data() + size_t(i) * kSlice, msgs[i].msg_len));
    }
  }
}

}  // namespace

std::shared_ptr<Hub> Hub::bind(const HubSettings& settings, const std::vector<asio::ip::address>& bindIps,
                               kelo::Clock& clock) {
  std::vector<std::shared_ptr<Sock>> sockets;
  if (bindIps.empty()) {
    try {
      sockets.push_back(bindSock(asio::ip::address_v4::any(), settings.port));
    } catch (const std::system_error& e) {
      throw LinkError(ErrorKind::Bind, "rtc udp port " + std::to_string(settings.port) + ": " + e.code().message());
    }
    uint16_t port = sockets.front()->local.port();
    try {
      sockets.push_back(bindSock(asio::ip::address_v6::any(), port));
    } catch (const std::system_error& e) {
      debug("link: rtc [::]:" + std::to_string(port) + " not bound: " + e.code().message());
    }
  } else {
    for (const auto& ip : bindIps) {
      uint16_t port = sockets.empty() ? settings.port : sockets.front()->local.port();
      try {
        sockets.push_back(bindSock(ip, port));
      } catch (const std::system_error& e) {
        // The sockets made so far close with `sockets`.
        throw LinkError(ErrorKind::Bind, "rtc udp " + ipText(ip) + ":" + std::to_string(port) + ": " + e.code().message());
      }
    }
  }
  std::shared_ptr<Hub> hub(new Hub(settings, std::move(sockets), clock));
  try {
    hub->certificate_ = Certificate::generate();
  } catch (const RtcError&) {
    throw LinkError(ErrorKind::Bind, "rtc: no DTLS certificate");
  }
  hub->start();
  log::log(log::LogLevel::info, "link: rtc on udp port " + std::to_string(hub->port_));
  return hub;
}

Hub::Hub(const HubSettings& settings, std::vector<std::shared_ptr<Sock>> sockets, kelo::Clock& clock)
    : sockets_(std::move(sockets)),
      stunServers_(settings.stunServers),
      clock_(clock),
      port_(sockets_.front()->local.port()),
      addresses_(port_, settings.externalOnly, interface_ips()) {}

Hub::~Hub() { close(); }

void Hub::start() {
  std::weak_ptr<Hub> weak = weak_from_this();
  for (const auto& sock : sockets_) asio::co_spawn(runtime::runtime().executor(), recvLoop(weak, sock), asio::detached);
  if (stunServers_.empty()) return;
  stunTimer_ = std::make_shared<asio::steady_timer>(runtime::runtime().context());
  asio::co_spawn(
      runtime::runtime().executor(),
      [weak, timer = stunTimer_]() -> asio::awaitable<void> {
        while (true) {
          if (auto hub = weak.lock(); hub && !hub->closed()) {
            hub->query_stun();
          } else {
            co_return;
          }
          timer->expires_after(kStunEvery);
          asio::error_code ec;
          co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
        }
      },
      asio::detached);
}

void Hub::query_stun() {
  for (const std::string& server : stunServers_) {
    size_t colon = server.rfind(':');
    std::string host = colon == std::string::npos ? server : server.substr(0, colon);
    std::string port = colon == std::string::npos ? "3478" : server.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    asio::ip::udp::resolver resolver(runtime::runtime().context());
    asio::error_code ec;
    auto results = resolver.resolve(host, port, ec);
    if (ec) {
      debug("link: rtc stun " + server + ": " + ec.message());
      continue;
    }
    for (const auto& r : results) {
      SocketAddr to = r.endpoint();
      for (const auto& sock : sockets_) {
        if (sock->local.address().is_v4() != to.address().is_v4()) continue;
        Bytes request = addresses_.stun_request(now());
        asio::error_code sendError;
        sock->socket.send_to(asio::buffer(request), to, 0, sendError);
        break;
      }
    }
  }
}

std::unique_ptr<Connection> Hub::new_rtc(double now) const {
  RtcSettings s;
  s.certificate = certificate_;
  s.ice.max_retransmits = 40;
  s.ice.max_rto = 0.25;
  // Out through a router straight in front of us, dead a hop beyond.
  s.ice.opening_hops = 2;
  s.stats_interval = 0.25;
  s.sctp_buffer = 4'194'304;
  return std::make_unique<Connection>(std::move(s), now);
}

std::vector<SocketAddr> Hub::local_addresses() const {
  std::vector<SocketAddr> out;
  for (const auto& s : sockets_) out.push_back(s->local);
  return out;
}

std::vector<Candidate> Hub::candidates() { return addresses_.candidates(local_addresses(), interface_ips()); }

void Hub::add_peer(std::shared_ptr<HubPeer> peer) {
  std::lock_guard hold(peersLock_);
  peers_.push_back(std::move(peer));
}

void Hub::remove_peer(uint64_t number) {
  std::lock_guard hold(peersLock_);
  std::erase_if(peers_, [&](const auto& p) { return p->number() == number; });
  std::erase_if(routes_, [&](const auto& r) {
    auto p = r.second.lock();
    return !p || p->number() == number;
  });
}

size_t Hub::peer_count() const {
  std::lock_guard hold(peersLock_);
  return peers_.size();
}

void Hub::dispatch(double now, const SocketAddr& source, const SocketAddr& destination, ByteView data) {
  if (loopback(source.address()) != loopback(destination.address())) return;
  if (addresses_.stun_response(data, destination)) return;
  Connection::Input input{source, destination, data};
  std::shared_ptr<HubPeer> known;
  {
    std::lock_guard hold(peersLock_);
    if (auto it = routes_.find(source); it != routes_.end()) known = it->second.lock();
  }
  if (known && known->offer(input, now)) {
    known->count_received(data.size());
    return;
  }
  std::vector<std::shared_ptr<HubPeer>> snapshot;
  {
    std::lock_guard hold(peersLock_);
    snapshot = peers_;
  }
  for (const auto& peer : snapshot) {
    if (peer == known || !peer->offer(input, now)) continue;
    peer->count_received(data.size());
    std::lock_guard hold(peersLock_);
    routes_[source] = peer;
    return;
  }
}

void Hub::send(const Connection::Transmit& packet) {
  if (wire_) return wire_(packet);
  std::shared_ptr<Sock> from;
  for (const auto& s : sockets_)
    if (s->local == packet.source) from = s;
  bool nameSource = false;
  if (!from) {
    for (const auto& s : sockets_)
      if (s->wildcard() && s->local.address().is_v4() == packet.source.address().is_v4()) {
        from = s;
        break;
      }
    if (from) {
      auto interfaces = addresses_.interfaces();
      nameSource = std::find(interfaces.begin(), interfaces.end(), packet.source.address()) != interfaces.end();
    }
  }
  if (!from) {
    debug("link: rtc no socket for " + addr_text(packet.source) + " \u2192 " + addr_text(packet.destination));
    return;
  }
  asio::ip::udp::endpoint to = packet.destination;
  iovec iov{const_cast<uint8_t*>(packet.data.data()), packet.data.size()};
  msghdr msg{};
  msg.msg_name = to.data();
  msg.msg_namelen = socklen_t(to.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(int))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  size_t used = 0;
  bool v4 = packet.source.address().is_v4();
  if (nameSource) {
    if (v4) {
      in_pktinfo info{};
      auto b = packet.source.address().to_v4().to_bytes();
      std::memcpy(&info.ipi_spec_dst, b.data(), 4);
      c->cmsg_level = IPPROTO_IP, c->cmsg_type = IP_PKTINFO, c->cmsg_len = CMSG_LEN(sizeof info);
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
      used += CMSG_SPACE(sizeof info);
    } else {
      in6_pktinfo info{};
      auto b = packet.source.address().to_v6().to_bytes();
      std::memcpy(&info.ipi6_addr, b.data(), 16);
      c->cmsg_level = IPPROTO_IPV6, c->cmsg_type = IPV6_PKTINFO, c->cmsg_len = CMSG_LEN(sizeof info);
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
      used += CMSG_SPACE(sizeof info);
    }
    c = CMSG_NXTHDR(&msg, c);
  }
  if (packet.hops > 0) {
    c->cmsg_level = v4 ? IPPROTO_IP : IPPROTO_IPV6, c->cmsg_type = v4 ? IP_TTL : IPV6_HOPLIMIT;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &packet.hops, sizeof(int));
    used += CMSG_SPACE(sizeof(int));
  }
  msg.msg_controllen = used;
  if (used == 0) msg.msg_control = nullptr;
  if (sendmsg(from->socket.native_handle(), &msg, MSG_DONTWAIT) < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
    debug("link: rtc send to " + addr_text(packet.destination) + ": " + std::strerror(errno));
}

void Hub::network_changed() {
  addresses_.set_interfaces(interface_ips());
  if (stunServers_.empty()) return;
  std::weak_ptr<Hub> weak = weak_from_this();
  asio::post(runtime::runtime().executor(), [weak] {
    if (auto hub = weak.lock(); hub && !hub->closed()) hub->query_stun();
  });
}

void Hub::close() {
  if (closed_.exchange(true)) return;
  std::vector<std::shared_ptr<HubPeer>> peers;
  {
    std::lock_guard hold(peersLock_);
    peers.swap(peers_);
    routes_.clear();
  }
  for (const auto& p : peers) p->end_for_close();
  for (const auto& s : sockets_) {
    asio::error_code ignored;
    s->socket.cancel(ignored);
  }
  if (stunTimer_) stunTimer_->cancel();
}

}  // namespace kk_link::rtc::hub
