#include "link/core/quic/QuicEngine.h"

#include <algorithm>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <gnutls/crypto.h>
#include <netinet/in.h>
#include <linux/filter.h>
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

#include "base/system/Processors.h"
#include "link/core/LinkError.h"
#include "link/core/Log.h"
#include "link/core/async/OneShot.h"
#include "link/core/endpoint/Path.h"
#include "link/core/punch/PunchPacket.h"
#include "link/core/rtc/Stun.h"
#include "link/core/quic/QuicCallbacks.h"
#include "link/core/quic/QuicConnection.h"
#include "link/core/quic/Linger.h"
#include "link/core/async/Runtime.h"

namespace kk_link::transport::quic {

using error::ErrorKind;
using error::LinkError;

// One recvmmsg's worth of receive buffers of a socket.
struct Engine::RecvSlot {
  // Large enough for any UDP payload: a cut datagram would be dropped.
  std::array<std::array<uint8_t, 65536>, kRecvBatch> bufs;
  std::array<sockaddr_storage, kRecvBatch> addrs;
  // Room for the segment size of a coalesced receive.
  struct alignas(cmsghdr) Control {
    char bytes[CMSG_SPACE(sizeof(int))];
  };
  std::array<Control, kRecvBatch> control;
  std::array<iovec, kRecvBatch> iov;
  std::array<mmsghdr, kRecvBatch> msgs;
};

Engine::Engine(Config config) : config_(std::move(config)) {
  size_t n = std::max<size_t>(1, config_.ioThreads);
  for (size_t i = 0; i < n; ++i) lanes_.push_back(std::make_unique<Lane>(*this, i));
  handedOff_.assign(n, false);
}

namespace {

// Classic BPF over a datagram's UDP payload choosing the socket of the port's group by the
// first byte of the destination connection id (after the short header's first byte, or the
// long header's first byte, version and id length). A byte past the group's size, or a
// datagram too short to hold it, leaves the choice to the kernel's hash.
const sock_filter kSteer[] = {
    {BPF_LD | BPF_B | BPF_ABS, 0, 0, 0},
    {BPF_JMP | BPF_JSET | BPF_K, 0, 2, 0x80},
    {BPF_LD | BPF_B | BPF_ABS, 0, 0, 6},
    {BPF_RET | BPF_A, 0, 0, 0},
    {BPF_LD | BPF_B | BPF_ABS, 0, 0, 1},
    {BPF_RET | BPF_A, 0, 0, 0},
};

// A datagram socket bound to `local`, set up as every socket of the endpoint is; `shared`
// lets the endpoint's other lanes bind the same address.
std::unique_ptr<asio::ip::udp::socket> openSocket(asio::io_context& io, const asio::ip::udp::endpoint& local,
                                                  bool shared, std::error_code& ec) {
  auto sock = std::make_unique<asio::ip::udp::socket>(io);
  sock->open(local.protocol(), ec);
  if (!ec && local.address().is_v6()) sock->set_option(asio::ip::v6_only(true), ec);
  if (!ec && shared) {
    int one = 1;
    if (::setsockopt(sock->native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
      ec = std::error_code(errno, std::system_category());
  }
  if (!ec) sock->bind(local, ec);
  if (ec) return nullptr;
  sock->non_blocking(true, ec);
  // The kernel may hand a run of same-sized datagrams of one sender over in one buffer
  // (each segment one datagram): a kernel without it delivers them one by one as before.
  int one = 1;
  ::setsockopt(sock->native_handle(), SOL_UDP, UDP_GRO, &one, sizeof one);
  asio::socket_base::receive_buffer_size rcv(4 << 20);
  sock->set_option(rcv, ec);
  asio::socket_base::send_buffer_size snd(4 << 20);
  sock->set_option(snd, ec);
  ec.clear();
  return sock;
}

}  // namespace

std::shared_ptr<Engine> Engine::start(Config config) {
  auto e = std::shared_ptr<Engine>(new Engine(std::move(config)));
  e->identity_ = std::make_unique<TlsIdentity>(e->config_.secretKey);
  e->resetSecret_.resize(32);
  gnutls_rnd(GNUTLS_RND_KEY, e->resetSecret_.data(), 32);
  e->shared_ = e->lanes_.size() > 1;
  Lane& first = *e->lanes_[0];
  for (const auto& plan : e->config_.sockets) {
    std::error_code ec;
    asio::ip::udp::endpoint local;
    std::unique_ptr<asio::ip::udp::socket> sock;
    // A port the system picks may be taken between the two binds: a few tries.
    for (int attempt = 0; attempt < 3 && !sock; ++attempt) {
      ec.clear();
      local = plan.local;
      if (e->shared_) {
        // A plain bind first: an address someone else holds stays refused, also one held by
        // another endpoint's shared sockets, and a port 0 becomes the port the lanes share.
        if (auto probe = openSocket(e->io(), local, false, ec)) {
          local = probe->local_endpoint(ec);
          probe->close();
        }
      }
      if (!ec) sock = openSocket(e->io(), local, e->shared_, ec);
      if (plan.local.port() != 0) break;
    }
    if (!sock) {
      if (plan.required)
        throw LinkError(ErrorKind::Bind, plan.local.address().to_string() + " port " +
                                             std::to_string(plan.local.port()) + ": " + ec.message());
      continue;
    }
    local = sock->local_endpoint(ec);
    if (ec) local = plan.local;
    e->fds_.push_back(sock->native_handle());
    first.fds.push_back(sock->native_handle());
    first.sockets.push_back(std::move(sock));
    e->locals_.push_back(local);
    // Left unfilled: only the bytes a datagram brings are ever touched (2 MiB per socket else).
    first.slots.push_back(std::make_unique_for_overwrite<RecvSlot>());
  }
  if (first.sockets.empty()) throw LinkError(ErrorKind::Bind, "no socket could be bound");
  first.socketsOpen = true;
  if (e->shared_) {
    first.steer = 0;
    e->joined_ = 1;
  }
  {
    std::lock_guard lock(e->lanesMutex_);
    e->startLane(*e->lanes_[0]);
  }
  // The runtime's stop ends this endpoint first, so its thread never outlives main.
  e->stopHook_ = runtime::on_shutdown([weak = std::weak_ptr<Engine>(e)] {
    if (auto self = weak.lock()) self->shutdown();
  });
  return e;
}

Engine::~Engine() { shutdown(); }

void Engine::startLane(Lane& lane) {
  if (lane.thread.joinable()) return;
  if (lane.index != 0 && shared_) openLaneSockets(lane);
  lane.thread = std::thread([this, &lane] {
    std::string name = lane.index ? "kk-link-io" + std::to_string(lane.index) : "kk-link-io";
    runtime::nameThisThread(name.c_str());
    auto work = asio::make_work_guard(lane.context);
    for (size_t i = 0; i < lane.sockets.size(); ++i) receiveOn(lane, i);
    for (;;) {
      try {
        runLane(lane);
        return;
      } catch (const std::exception& ex) {
        log::log(log::LogLevel::error, std::string("link: endpoint task failed: ") + ex.what());
      }
    }
  });
  lane.id = lane.thread.get_id();
  lane.started = true;
}

void Engine::openLaneSockets(Lane& lane) {
  if (!steering_) {
    // The steering comes with the second lane: an endpoint on one thread pays nothing for it
    // on each packet. Without it the lanes' sockets would get packets by hash: they stay shut.
    sock_fprog prog{uint16_t(std::size(kSteer)), const_cast<sock_filter*>(kSteer)};
    for (int fd : fds_)
      if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog) != 0) {
        log::log(log::LogLevel::debug, std::string("link: no steering of packets to the I/O threads: ") +
                                           std::strerror(errno));
        shared_ = false;
        return;
      }
    steering_ = true;
  }
  for (const auto& local : locals_) {
    std::error_code ec;
    auto sock = openSocket(lane.context, local, true, ec);
    if (!sock) {
      // The lane's connections then get their packets through the dispatch, as any packet
      // the kernel hands to another lane's socket does.
      log::log(log::LogLevel::debug, "link: no socket of its own for I/O thread " + std::to_string(lane.index) +
                                         " on " + endpoint_text(local) + ": " + ec.message());
      closeSockets(lane);
      return;
    }
    lane.fds.push_back(sock->native_handle());
    lane.sockets.push_back(std::move(sock));
    lane.slots.push_back(std::make_unique_for_overwrite<RecvSlot>());
  }
  lane.socketsOpen = true;
  if (joined_ <= UINT8_MAX) lane.steer = uint8_t(joined_);
  ++joined_;
}

void Engine::closeSockets(Lane& lane) {
  lane.socketsOpen = false;
  for (auto& s : lane.sockets) {
    std::error_code ec;
    s->close(ec);
  }
}

Engine::Lane::Lane(Engine& engine, size_t index) : engine(engine), index(index) {}

void Engine::Lane::send_packet(const asio::ip::udp::endpoint& to, const uint8_t* data, size_t len) {
  engine.send_packet(*this, to, data, len);
}

void Engine::Lane::send_packets(const asio::ip::udp::endpoint& to, const uint8_t* data, size_t len, size_t segment) {
  engine.send_packets(*this, to, data, len, segment);
}

std::string Engine::Lane::new_cid(size_t length) const { return engine.new_cid(*this, length); }

void Engine::Lane::add_cid(const std::string& cid, const std::shared_ptr<QuicConnection>& c) { engine.add_cid(cid, c); }

void Engine::Lane::remove_cid(const std::string& cid) { engine.remove_cid(cid); }

bool Engine::Lane::stopped() const { return engine.stopped(); }

const TransportSettings& Engine::Lane::transport() const { return engine.config_.transport; }

bool Engine::Lane::cubic() const { return engine.config_.cubic; }

uint64_t Engine::Lane::start_bitrate() const { return engine.config_.startBitrate; }

const TlsIdentity& Engine::Lane::identity() const { return engine.identity(); }

const std::string& Engine::Lane::reset_secret() const { return engine.resetSecret_; }

std::optional<std::string> Engine::Lane::relay_of(const asio::ip::udp::endpoint& remote) const {
  if (!is_relay_addr(remote.address())) return std::nullopt;
  auto hooks = engine.relay_hooks();
  std::optional<std::string> url = hooks && hooks->url_of ? hooks->url_of(remote) : std::nullopt;
  return url.value_or("");
}

std::string Engine::new_cid(const Lane& lane, size_t length) const {
  std::string id = randomBytes(length);
  if (lane.steer && !id.empty()) id[0] = char(*lane.steer);
  return id;
}

void Engine::runLane(Lane& lane) {
  // A lane that ran out of work spins a moment before it sleeps, longer while a processor is
  // idle (Linger.h says why).
  static const unsigned cpus = kelo::usableProcessors();
  Linger linger(cpus);
  auto& io = lane.context;
  while (!io.stopped()) {
    if (io.poll()) continue;
    auto now = Linger::Clock::now();
    auto until = now + linger.spin(now);
    bool more = false;
    while (!more && !io.stopped() && Linger::Clock::now() < until) more = io.poll() > 0;
    if (!more) io.run_one();
  }
}

Engine::Lane& Engine::place() {
  std::lock_guard lock(lanesMutex_);
  Lane* best = lanes_[0].get();
  // After a stop no thread starts: the connection made now ends with the rest.
  if (!stopped_) {
    for (auto& l : lanes_)
      if (l->connections.load() < best->connections.load()) best = l.get();
    startLane(*best);
  }
  ++best->connections;
  return *best;
}

size_t Engine::running_lanes() const {
  std::lock_guard lock(lanesMutex_);
  return size_t(std::count_if(lanes_.begin(), lanes_.end(), [](const auto& l) { return l->started.load(); }));
}

std::pair<uint64_t, uint64_t> Engine::lane_arrivals(size_t lane) const {
  if (lane >= lanes_.size()) return {0, 0};
  return {lanes_[lane]->taken.load(), lanes_[lane]->passed.load()};
}

void Engine::endConnections(Lane& lane) {
  std::vector<std::shared_ptr<QuicConnection>> mine;
  {
    std::lock_guard lock(cidsMutex_);
    for (auto& [id, c] : cids_)
      if (&c->lane() == &lane && std::find(mine.begin(), mine.end(), c) == mine.end()) mine.push_back(c);
  }
  for (auto& c : mine) {
    Ended e;
    e.reason = Ended::Reason::locallyClosed;
    c->end(e);
  }
}

void Engine::end_connections() {
  std::vector<Lane*> running;
  {
    std::lock_guard lock(lanesMutex_);
    for (auto& l : lanes_)
      if (l->started) running.push_back(l.get());
  }
  for (Lane* l : running) {
    if (stopped()) return;
    if (on(*l)) {
      endConnections(*l);
      continue;
    }
    // The promise is the caller's, which the lane only sets: nothing of it outlives the call.
    std::promise<void> done;
    asio::post(l->io(), [this, l, &done] {
      endConnections(*l);
      done.set_value();
    });
    done.get_future().wait();
  }
  // Those still waiting to be accepted hold their admissions: they go too, outside the lock.
  std::vector<Incoming> waiting;
  {
    std::lock_guard lock(incomingMutex_);
    for (auto& in : incoming_) waiting.push_back(std::move(in));
    incoming_.clear();
  }
}

void Engine::shutdown() {
  std::map<uint64_t, std::shared_ptr<sync::OneShot<Dialed>>> dials;
  {
    std::lock_guard lock(dialsMutex_);
    if (stopped_.exchange(true)) return;
    dials.swap(dials_);
  }
  for (auto& [id, made] : dials) made->set({nullptr, "endpoint closed"});
  std::vector<Lane*> running;
  {
    std::lock_guard lock(lanesMutex_);
    for (auto& l : lanes_)
      if (l->thread.joinable()) running.push_back(l.get());
  }
  if (running.empty()) return;  // start() failed before the thread ran
  runtime::forget_shutdown(stopHook_);
  // Every connection ends on its own lane, and the sockets close only after that, as no lane
  // sends any more: the first lane goes last.
  std::reverse(running.begin(), running.end());
  for (Lane* l : running) {
    auto work = [this, l] {
      endConnections(*l);
      closeSockets(*l);
    };
    if (on(*l)) {
      work();
      continue;
    }
    auto done = std::make_shared<std::promise<void>>();
    asio::post(l->context, [work, done] {
      work();
      done->set_value();
    });
    done->get_future().wait();
  }
  for (Lane* l : running) l->context.stop();
  for (Lane* l : running) {
    if (on(*l)) l->thread.detach();
    else l->thread.join();
  }
  // Handlers still queued hold their connections, which hold this engine: run them out (every
  // connection has ended, so they only return) to break that cycle.
  for (Lane* l : running) {
    if (l->id == std::this_thread::get_id()) continue;
    l->context.restart();
    l->context.poll();
  }
  {
    std::lock_guard lock(cidsMutex_);
    cids_.clear();
  }
  for (Lane* l : running) {
    l->touched.clear();
    l->lastConn.reset();
    l->forward.clear();
    std::lock_guard lock(l->mutex);
    l->inbox.clear();
    l->inboxUsed = 0;
    l->staged.clear();
    l->stagedUsed = 0;
  }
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
  std::vector<Relayed> one;
  one.push_back({from, std::move(packet)});
  deliver_relayed(std::move(one));
}

void Engine::deliver_relayed(std::vector<Relayed> packets) {
  if (stopped() || packets.empty()) return;
  auto self = shared_from_this();
  asio::post(io(), [self, packets = std::move(packets)] {
    for (auto& p : packets) {
      if (self->stopped()) return;
      if (!is_relay_addr(p.from.address())) continue;
      // One QUIC packet per relay frame: never split as a GSO batch would be.
      self->handlePacket(relay_local(), p.from, reinterpret_cast<const uint8_t*>(p.packet.data()), p.packet.size(),
                         kRelayed);
    }
    self->endBatch();
  });
}

void Engine::add_cid(const std::string& cid, const std::shared_ptr<QuicConnection>& c) {
  std::lock_guard lock(cidsMutex_);
  cids_[cid] = c;
}

void Engine::remove_cid(const std::string& cid) {
  std::shared_ptr<QuicConnection> last;  // released outside the lock: it may be the last hold
  std::lock_guard lock(cidsMutex_);
  if (auto it = cids_.find(cid); it != cids_.end()) {
    last = std::move(it->second);
    cids_.erase(it);
  }
}

void Engine::send_packet(Lane& lane, const asio::ip::udp::endpoint& to, const uint8_t* data, size_t len) {
  if (config_.lossRate > 0) {
    uint64_t& st = lane.impairState;
    st ^= st << 13;
    st ^= st >> 7;
    st ^= st << 17;
    if (double(st % 1'000'000) / 1e6 < config_.lossRate) return;
  }
  if (config_.delay.count() > 0) {
    auto timer = std::make_shared<asio::steady_timer>(lane.context, config_.delay);
    auto copy = std::make_shared<std::string>(reinterpret_cast<const char*>(data), len);
    timer->async_wait([this, &lane, timer, copy, to](std::error_code ec) {
      if (ec || stopped_) return;
      sendNow(lane, to, reinterpret_cast<const uint8_t*>(copy->data()), copy->size());
    });
    return;
  }
  sendNow(lane, to, data, len);
}

int Engine::sendFd(const Lane& lane, const asio::ip::udp::endpoint& to) const {
  for (size_t i = 0; i < locals_.size(); ++i)
    if (locals_[i].protocol() == to.protocol()) return lane.socketsOpen && i < lane.fds.size() ? lane.fds[i] : fds_[i];
  return -1;
}

void Engine::sendNow(const Lane& lane, const asio::ip::udp::endpoint& to, const uint8_t* data, size_t len) {
  if (is_relay_addr(to.address())) {
    if (auto hooks = relay_hooks(); hooks && hooks->send)
      hooks->send(to, std::string_view(reinterpret_cast<const char*>(data), len), len);
    return;
  }
  // The descriptor, not the socket object: lanes send from their own threads while the
  // dispatch waits on the endpoint's. UDP: a full socket buffer loses the packet, which the
  // transport recovers like any loss.
  int fd = sendFd(lane, to);
  if (fd < 0) return;
  ssize_t n;
  do n = ::sendto(fd, data, len, MSG_DONTWAIT, to.data(), socklen_t(to.size()));
  while (n < 0 && errno == EINTR);
}

void Engine::send_packets(Lane& lane, const asio::ip::udp::endpoint& to, const uint8_t* data, size_t len,
                          size_t segment) {
  bool relayed = is_relay_addr(to.address());
  if (len <= segment || relayed || config_.lossRate > 0 || config_.delay.count() > 0) {
    if (relayed && len > segment && config_.lossRate <= 0 && config_.delay.count() == 0) {
      // Handed over together, framed one QUIC packet per relay frame.
      if (auto hooks = relay_hooks(); hooks && hooks->send)
        hooks->send(to, std::string_view(reinterpret_cast<const char*>(data), len), segment);
      return;
    }
    // The impairment decides packet by packet.
    for (size_t off = 0; off < len; off += segment) send_packet(lane, to, data + off, std::min(segment, len - off));
    return;
  }
  int fd = sendFd(lane, to);
  if (fd < 0) return;
  if (lane.gso) {
    // One send carries at most one UDP datagram's worth before the kernel cuts it: 64
    // segments, 65,507 bytes in all (the IPv4 limit, under IPv6's).
    size_t perSend = std::min<size_t>(64, 65'507 / segment) * segment;
    size_t off = 0;
    for (; off < len && lane.gso; off += perSend) {
      size_t n = std::min(perSend, len - off);
      if (n <= segment) {
        sendNow(lane, to, data + off, n);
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
      lane.gso = false;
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

void Engine::endLaneBatch(Lane& lane) {
  // A connection touched while this batch's connections run waits for the next batch's end,
  // which its own post brings.
  auto touched = std::move(lane.touched);
  lane.touched.clear();
  for (auto& c : touched) c->after_batch();
}

void Engine::endBatch() {
  lanes_[0]->lastCid.clear();
  lanes_[0]->lastConn.reset();
  endLaneBatch(*lanes_[0]);
  for (size_t k = 1; k < handedOff_.size(); ++k) {
    if (!handedOff_[k]) continue;
    handedOff_[k] = false;
    Lane& lane = *lanes_[k];
    bool post;
    {
      std::lock_guard lock(lane.mutex);
      if (lane.inboxUsed == 0) {
        std::swap(lane.inbox, lane.staged);
        lane.inboxUsed = std::exchange(lane.stagedUsed, 0);
      } else {
        // The lane has not taken the last batch yet: this one joins it.
        for (size_t i = 0; i < lane.stagedUsed; ++i) {
          if (lane.inboxUsed == lane.inbox.size()) lane.inbox.emplace_back();
          Arrival& to = lane.inbox[lane.inboxUsed++];
          Arrival& a = lane.staged[i];
          to.conn = std::move(a.conn);
          to.local = a.local;
          to.from = a.from;
          to.segment = a.segment;
          std::swap(to.bytes, a.bytes);
        }
        lane.stagedUsed = 0;
      }
      // One post per lane while its inbox waits: the lane then takes all it got at once.
      post = !std::exchange(lane.drainPosted, true);
    }
    if (post) asio::post(lane.context, [self = shared_from_this(), &lane] { self->drainLane(lane); });
  }
}

void Engine::handOff(Lane& lane, const std::shared_ptr<QuicConnection>& c, const asio::ip::udp::endpoint& local,
                     const asio::ip::udp::endpoint& from, const uint8_t* data, size_t len) {
  handedOff_[lane.index] = true;
  if (lane.stagedUsed > 0) {
    // The run goes on while its packets are full-sized: one packet shorter than the run's
    // size ends it. One datagram's worth at most, as the kernel coalesces.
    Arrival& last = lane.staged[lane.stagedUsed - 1];
    if (last.conn == c && len <= last.segment && last.bytes.size() % last.segment == 0 &&
        last.bytes.size() + len <= 65'536 && last.from == from && last.local == local) {
      last.bytes.append(reinterpret_cast<const char*>(data), len);
      return;
    }
  }
  if (lane.stagedUsed == lane.staged.size()) lane.staged.emplace_back();
  Arrival& a = lane.staged[lane.stagedUsed++];
  a.conn = c;
  a.local = local;
  a.from = from;
  a.bytes.assign(reinterpret_cast<const char*>(data), len);
  a.segment = len;
}

void Engine::drainLane(Lane& lane) {
  size_t n;
  {
    std::lock_guard lock(lane.mutex);
    std::swap(lane.inbox, lane.work);
    n = lane.inboxUsed;
    lane.inboxUsed = 0;
    lane.drainPosted = false;
  }
  for (size_t i = 0; i < n && i < lane.work.size(); ++i) {
    Arrival& a = lane.work[i];
    auto* data = reinterpret_cast<const uint8_t*>(a.bytes.data());
    for (size_t off = 0; off < a.bytes.size() && !stopped_; off += a.segment)
      a.conn->on_packet(a.local, a.from, data + off, std::min(a.segment, a.bytes.size() - off));
    a.conn.reset();
  }
  endLaneBatch(lane);
}

void Engine::receiveOn(Lane& lane, size_t i) {
  lane.sockets[i]->async_wait(asio::socket_base::wait_read, [this, &lane, i](std::error_code ec) {
    if (ec == asio::error::operation_aborted || stopped_ || !lane.socketsOpen) return;
    if (!ec) drain(lane, i);
    receiveOn(lane, i);
  });
}

void Engine::drain(Lane& lane, size_t i) {
  auto& b = *lane.slots[i];
  int fd = lane.fds[i];
  // A few batches at most before the other sockets and the posted work get their turn.
  for (int round = 0; round < 4 && !stopped_; ++round) {
    for (size_t k = 0; k < kRecvBatch; ++k) {
      b.iov[k] = iovec{b.bufs[k].data(), b.bufs[k].size()};
      b.msgs[k] = mmsghdr{};
      b.msgs[k].msg_hdr.msg_name = &b.addrs[k];
      b.msgs[k].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      b.msgs[k].msg_hdr.msg_iov = &b.iov[k];
      b.msgs[k].msg_hdr.msg_iovlen = 1;
      b.msgs[k].msg_hdr.msg_control = b.control[k].bytes;
      b.msgs[k].msg_hdr.msg_controllen = sizeof b.control[k].bytes;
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
      size_t len = b.msgs[size_t(k)].msg_len, segment = len;
      for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm; cm = CMSG_NXTHDR(const_cast<msghdr*>(&h), cm)) {
        if (cm->cmsg_level != SOL_UDP || cm->cmsg_type != UDP_GRO) continue;
        int seg = 0;
        std::memcpy(&seg, CMSG_DATA(cm), sizeof seg);
        if (seg > 0) segment = size_t(seg);
      }
      const uint8_t* data = b.bufs[size_t(k)].data();
      for (size_t off = 0; off < len && !stopped_; off += segment) {
        if (lane.index == 0) onPacket(i, from, data + off, std::min(segment, len - off));
        else laneArrival(lane, i, from, data + off, std::min(segment, len - off));
      }
    }
    if (size_t(n) < kRecvBatch) break;
  }
  if (lane.index == 0) endBatch();
  else endOwnBatch(lane);
}

void Engine::laneArrival(Lane& lane, size_t socket, const asio::ip::udp::endpoint& from, const uint8_t* data,
                         size_t len) {
  if (len == 0 || is_relay_addr(path::unmap(from.address()))) return;
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, QuicConnection::kCidLen) == 0) {
    std::string_view dcid(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
    if (!lane.lastConn || dcid != lane.lastCid) {
      std::shared_ptr<QuicConnection> c;
      {
        std::lock_guard lock(cidsMutex_);
        if (auto it = cids_.find(dcid); it != cids_.end()) c = it->second;
      }
      if (c) lane.lastCid.assign(dcid);
      lane.lastConn = std::move(c);
    }
    if (lane.lastConn && &lane.lastConn->lane() == &lane) {
      lane.taken.fetch_add(1, std::memory_order_relaxed);
      lane.lastConn->on_packet(locals_[socket], from, data, len);
      return;
    }
  }
  // Everything else meets the one dispatch: new connections, other lanes' connections,
  // discovery answers and punch packets.
  lane.passed.fetch_add(1, std::memory_order_relaxed);
  lane.forward.push_back({socket, from, std::string(reinterpret_cast<const char*>(data), len)});
}

void Engine::endOwnBatch(Lane& lane) {
  lane.lastCid.clear();
  lane.lastConn.reset();
  endLaneBatch(lane);
  if (lane.forward.empty()) return;
  asio::post(io(), [self = shared_from_this(), forward = std::move(lane.forward)] {
    for (const auto& f : forward)
      if (!self->stopped())
        self->onPacket(f.socket, f.from, reinterpret_cast<const uint8_t*>(f.bytes.data()), f.bytes.size());
    self->endBatch();
  });
  lane.forward.clear();
}

void Engine::inject_packet(size_t socket, const asio::ip::udp::endpoint& from, std::string_view datagram) {
  if (socket >= locals_.size() || stopped()) return;
  std::promise<void> handled;
  asio::post(io(), [&] {
    if (!stopped()) {
      onPacket(socket, from, reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size());
      endBatch();
    }
    handled.set_value();
  });
  handled.get_future().wait();
  // And what it handed to other lanes: each handles its posts in order.
  std::vector<Lane*> others;
  {
    std::lock_guard lock(lanesMutex_);
    for (size_t k = 1; k < lanes_.size(); ++k)
      if (lanes_[k]->started) others.push_back(lanes_[k].get());
  }
  for (Lane* l : others) {
    if (stopped()) return;
    auto done = std::make_shared<std::promise<void>>();
    asio::post(l->context, [done] { done->set_value(); });
    // A lane stopped meanwhile never runs the post.
    auto f = done->get_future();
    while (f.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
      if (stopped()) return;
  }
}

void Engine::onPacket(size_t socket, const asio::ip::udp::endpoint& from, const uint8_t* data, size_t len) {
  // Relayed addresses arrive only through a relay; one on the wire is forged.
  if (is_relay_addr(path::unmap(from.address()))) return;
  handlePacket(locals_[socket], from, data, len, socket);
}

std::shared_ptr<QuicConnection> Engine::connection_at(const asio::ip::udp::endpoint& remote) const {
  std::lock_guard lock(cidsMutex_);
  std::shared_ptr<QuicConnection> newest;
  for (auto& [id, c] : cids_)
    if (!c->ended() && c->remote_address() == remote && (!newest || c->serial() > newest->serial())) newest = c;
  return newest;
}

std::optional<std::pair<size_t, asio::ip::udp::endpoint>> Engine::socket_for(const asio::ip::udp::endpoint& to) const {
  for (size_t i = 0; i < locals_.size(); ++i)
    if (locals_[i].protocol() == to.protocol()) return std::make_pair(i, locals_[i]);
  return std::nullopt;
}

void Engine::send_raw(size_t socket, const asio::ip::udp::endpoint& to, std::string packet, int hops) {
  if (stopped()) return;
  auto self = shared_from_this();
  asio::post(io(), [self, socket, to, hops, packet = std::move(packet)] {
    if (self->stopped()) return;
    if (is_relay_addr(to.address())) {
      self->sendNow(*self->lanes_[0], to, reinterpret_cast<const uint8_t*>(packet.data()), packet.size());
      return;
    }
    if (socket >= self->fds_.size()) return;
    iovec iov{const_cast<char*>(packet.data()), packet.size()};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to.data());
    msg.msg_namelen = socklen_t(to.size());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // The limit for this datagram alone (the socket's stays the system's): IP_TTL for IPv4,
    // also when it leaves an IPv6 socket as a mapped address.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (hops > 0) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      bool v4 = to.address().is_v4() || to.address().to_v6().is_v4_mapped();
      cm->cmsg_level = v4 ? IPPROTO_IP : IPPROTO_IPV6;
      cm->cmsg_type = v4 ? IP_TTL : IPV6_HOPLIMIT;
      cm->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(cm), &hops, sizeof hops);
    }
    ssize_t n;
    do n = ::sendmsg(self->fds_[socket], &msg, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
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
    std::string_view dcid(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
    Lane& first = *lanes_[0];
    if (first.lastConn && dcid == first.lastCid) {
      deliver(first.lastConn, local, from, data, len);
      return;
    }
    std::shared_ptr<QuicConnection> c;
    {
      std::lock_guard lock(cidsMutex_);
      if (auto it = cids_.find(dcid); it != cids_.end()) c = it->second;
    }
    if (c) {
      first.lastCid.assign(dcid);
      first.lastConn = c;
      deliver(c, local, from, data, len);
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
    c = QuicConnection::make_server(laneHandle(place()), local, from, hd);
  } catch (const std::exception& ex) {
    log::log(log::LogLevel::debug, std::string("link: incoming failed: ") + ex.what());
    return;
  }
  // The accept loop runs the handshake's deadline and the guard's eviction from here on.
  deliver_incoming({c, std::move(permit), address, remote});
  deliver(c, local, from, data, len);
}

void Engine::deliver(const std::shared_ptr<QuicConnection>& c, const asio::ip::udp::endpoint& local,
                     const asio::ip::udp::endpoint& from, const uint8_t* data, size_t len) {
  Lane& lane = static_cast<Lane&>(c->lane());
  if (lane.index == 0) c->on_packet(local, from, data, len);
  else handOff(lane, c, local, from, data, len);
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
  // Held by this frame until it ends: the dial's entry goes after this, with the engine alive.
  auto self = shared_from_this();
  auto made = std::make_shared<sync::OneShot<Dialed>>();
  uint64_t dial;
  {
    // Under the lock a stop either comes first and is seen here, or finds this dial to answer.
    std::lock_guard lock(dialsMutex_);
    if (stopped_) throw LinkError(ErrorKind::Connect, "endpoint closed");
    dial = nextDial_++;
    dials_.emplace(dial, made);
  }
  struct Forget {
    Engine& engine;
    uint64_t dial;
    ~Forget() {
      std::lock_guard lock(engine.dialsMutex_);
      engine.dials_.erase(dial);
    }
  } forget{*this, dial};
  Lane& lane = place();
  // The lane holds the engine only weakly: a task that never runs (its lane stopped first)
  // must not keep the engine alive.
  asio::post(lane.context, [weak = std::weak_ptr<Engine>(self), &lane, made, remote, expectedKey, target]() mutable {
    auto self = weak.lock();
    if (!self || self->stopped()) {
      if (self) --lane.connections;
      made->set({nullptr, "endpoint closed"});
      return;
    }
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
      --lane.connections;
      made->set({nullptr, "no socket for " + remote.address().to_string()});
      return;
    }
    try {
      auto c = QuicConnection::make_client(self->laneHandle(lane), local, remote, std::move(expectedKey), std::move(target));
      c->flush();
      if (!made->set({c, {}})) {
        // The engine stopped meanwhile and its caller has been told so.
        Ended e;
        e.reason = Ended::Reason::locallyClosed;
        c->end(e);
      }
    } catch (const std::exception& e) {
      made->set({nullptr, e.what()});
    }
  });
  Dialed dialed = co_await made->wait();
  if (!dialed.conn) throw LinkError(ErrorKind::Connect, dialed.failure);
  auto err = co_await dialed.conn->handshake().wait();
  if (err) throw LinkError(ErrorKind::Connect, *err);
  co_return dialed.conn;
}

}  // namespace kk_link::transport::quic
