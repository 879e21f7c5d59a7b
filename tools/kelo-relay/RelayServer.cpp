#include "RelayServer.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

#include "link/core/LinkError.h"
#include "link/core/punch/Discovery.h"
#include "link/core/relay/RelayProtocol.h"

namespace kk_relay {

using namespace kk_link;

namespace {

// Offered only with TLS 1.3: the exporter binds a proof to its connection.
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3";
constexpr int kHandshakeSeconds = 10;

void say(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

void setTimeout(int fd, int option, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// A connection's byte stream, TLS or plain.
struct Stream {
  int fd;
  gnutls_session_t tls;
  // Bytes read; 0 at the end, at an error or when the read timed out.
  ssize_t read(char* buf, size_t n) {
    for (;;) {
      ssize_t r = tls ? gnutls_record_recv(tls, buf, n) : ::recv(fd, buf, n, 0);
      if (tls ? r == GNUTLS_E_INTERRUPTED : (r < 0 && errno == EINTR)) continue;
      return r < 0 ? 0 : r;
    }
  }
  bool write(std::string_view data) {
    while (!data.empty()) {
      ssize_t r = tls ? gnutls_record_send(tls, data.data(), data.size()) : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (tls ? r == GNUTLS_E_INTERRUPTED : (r < 0 && errno == EINTR)) continue;
      if (r <= 0) return false;
      data.remove_prefix(size_t(r));
    }
    return true;
  }
};

// The next frame, nullopt at the end of the stream or a timeout; throws `Protocol`.
std::optional<relay::Frame> readFrame(Stream& s, relay::FrameReader& reader) {
  for (;;) {
    if (auto f = reader.next()) return f;
    char buf[16384];
    ssize_t n = s.read(buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    reader.feed(std::string_view(buf, size_t(n)));
  }
}

std::string peerText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = "?";
  uint16_t port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  port = ntohs(a->sin6_port);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

}  // namespace

RelayServer::RelayServer(ServerConfig config) : config_(std::move(config)) {}

RelayServer::~RelayServer() {
  if (listenFd_ >= 0) close(listenFd_);
  if (discoveryFd_ >= 0) close(discoveryFd_);
  if (creds_) gnutls_certificate_free_credentials(creds_);
}

uint16_t RelayServer::bind() {
  if (config_.certFile) {
    gnutls_certificate_allocate_credentials(&creds_);
    int rc = gnutls_certificate_set_x509_key_file(creds_, config_.certFile->c_str(), config_.keyFile->c_str(),
                                                  GNUTLS_X509_FMT_PEM);
    if (rc < 0) throw std::runtime_error(std::string("certificate: ") + gnutls_strerror(rc));
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  in6_addr v6{};
  in_addr v4{};
  if (inet_pton(AF_INET, config_.listenIp.c_str(), &v4) == 1) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr = v4;
    a->sin_port = htons(config_.listenPort);
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, config_.listenIp.c_str(), &v6) == 1) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = v6;
    a->sin6_port = htons(config_.listenPort);
    len = sizeof(sockaddr_in6);
  } else {
    throw std::runtime_error("listen address " + config_.listenIp + ": not an IP address");
  }
  listenFd_ = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // A client's repeat connection may carry its TLS hello in the SYN, a round trip less to the
  // welcome. The host decides: its kernel serves that only with net.ipv4.tcp_fastopen's 2 set.
  int fastOpenQueue = 128;
  setsockopt(listenFd_, IPPROTO_TCP, TCP_FASTOPEN, &fastOpenQueue, sizeof fastOpenQueue);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(listenFd_, 128) != 0)
    throw std::runtime_error("listen " + config_.listenIp + ": " + std::strerror(errno));
  bindDiscovery(ss, len);
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &blen);
  return bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                    : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
}

void RelayServer::bindDiscovery(const sockaddr_storage& listenAddr, socklen_t len) {
  sockaddr_storage ss = listenAddr;
  if (ss.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(config_.discoveryPort);
  else reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(config_.discoveryPort);
  int fd = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    std::string why = std::strerror(errno);
    if (fd >= 0) close(fd);
    std::string what = "discovery port " + std::to_string(config_.discoveryPort) + ": " + why;
    if (config_.discoveryRequired) throw std::runtime_error(what);
    discoveryError_ = what;
    return;
  }
  discoveryFd_ = fd;
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  discoveryBound_ = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                               : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
}

void RelayServer::answerDiscovery() {
  std::vector<uint8_t> buf(2048);
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ssize_t n = recvfrom(discoveryFd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    asio::ip::udp::endpoint from;
    std::memcpy(from.data(), &ss, len);
    from.resize(len);
    // Anything but a well-formed Binding request gets no answer.
    if (auto answer = punch::binding_answer(rtc::ByteView(buf.data(), size_t(n)), from))
      sendto(discoveryFd_, answer->data(), answer->size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  }
}

void RelayServer::run() {
  if (discoveryFd_ >= 0) std::thread([this] { answerDiscovery(); }).detach();
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
      return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread([this, fd, remote = peerText(ss)] { serve(fd, remote); }).detach();
  }
}

namespace {

// Makes room for one more frame: the oldest packet goes, never a control frame.
void dropOldest(Client& c) {
  for (auto it = c.queue.begin(); it != c.queue.end(); ++it) {
    if (!it->packets) continue;
    std::string_view rest = it->rest();
    size_t n = (size_t(uint8_t(rest[1])) << 24) | (size_t(uint8_t(rest[2])) << 16) | (size_t(uint8_t(rest[3])) << 8) |
               size_t(uint8_t(rest[4]));
    it->start += relay::kHeaderSize + n;
    --c.queued;
    if (--it->frames == 0) c.queue.erase(it);
    return;
  }
  c.queued -= c.queue.front().frames;
  c.queue.pop_front();
}

// How long a sender waits for room in a full queue before its packets start to drop.
constexpr auto kRoomWait = std::chrono::milliseconds(100);

// Below this a chunk joins the others in one write (and full-size TLS records); above it is
// written from where it lies.
constexpr size_t kCoalesce = 16384;

}  // namespace

void RelayServer::enqueue(Client& c, std::string frame) {
  std::lock_guard lock(c.mutex);
  if (c.closing) return;
  if (c.queued >= relay::kQueueLimit) dropOldest(c);
  c.queue.push_back(Chunk{std::move(frame), 0, 1, false});
  ++c.queued;
  c.ready.notify_one();
}

void RelayServer::enqueuePackets(Client& c, std::string bytes, size_t frames) {
  std::unique_lock lock(c.mutex);
  if (c.closing) return;
  // A read of more tiny packets than a queue holds waits only for an empty queue.
  size_t room = std::min(frames, relay::kQueueLimit);
  if (c.queued + room > relay::kQueueLimit && !c.stalled) {
    // Holding the sender back pushes back on it through its own connection, where a drop
    // here would only make it send again.
    c.ready.notify_one();
    if (!c.room.wait_for(lock, kRoomWait,
                         [&] { return c.closing || c.queued + room <= relay::kQueueLimit; }))
      c.stalled = true;
    if (c.closing) return;
  }
  Chunk chunk{std::move(bytes), 0, frames, true};
  c.queue.push_back(std::move(chunk));
  c.queued += frames;
  while (c.queued > relay::kQueueLimit) dropOldest(c);
  c.ready.notify_one();
}

void RelayServer::writer(std::shared_ptr<Client> c) {
  Stream s{c->fd, c->tls};
  std::string batch;
  std::deque<Chunk> taken;
  std::unique_lock lock(c->mutex);
  for (;;) {
    c->ready.wait(lock, [&] { return c->closing || !c->queue.empty(); });
    if (c->queue.empty()) return;
    // Everything queued goes out now, small chunks together.
    taken.clear();
    taken.swap(c->queue);
    c->queued = 0;
    c->stalled = false;
    c->room.notify_all();
    bool last = c->closing;
    lock.unlock();
    bool ok = true;
    batch.clear();
    for (auto& chunk : taken) {
      std::string_view bytes = chunk.rest();
      if (bytes.size() < kCoalesce) {
        batch += bytes;
        continue;
      }
      if (!batch.empty()) {
        ok = ok && s.write(batch);
        batch.clear();
      }
      ok = ok && s.write(bytes);
    }
    if (!batch.empty()) ok = ok && s.write(batch);
    lock.lock();
    if (!ok || last) {
      c->closing = true;
      c->room.notify_all();
      shutdown(c->fd, SHUT_RDWR);
      return;
    }
  }
}

void RelayServer::leave(const std::shared_ptr<Client>& c) {
  std::set<std::string> senders;
  {
    std::lock_guard lock(mutex_);
    auto it = clients_.find(c->id);
    // A replaced connection leaves quietly: its id is still here.
    if (it == clients_.end() || it->second != c) return;
    clients_.erase(it);
    std::lock_guard clock(c->mutex);
    senders = c->senders;
  }
  std::string gone = relay::encode(relay::peer_gone(c->id));
  for (const auto& id : senders) {
    std::shared_ptr<Client> other;
    {
      std::lock_guard lock(mutex_);
      auto it = clients_.find(id);
      if (it != clients_.end()) other = it->second;
    }
    if (other) enqueue(*other, gone);
  }
}

void RelayServer::serve(int fd, std::string remote) {
  gnutls_session_t tls = nullptr;
  auto finish = [&] {
    if (tls) gnutls_deinit(tls);
    close(fd);
  };
  setTimeout(fd, SO_RCVTIMEO, kHandshakeSeconds);
  setTimeout(fd, SO_SNDTIMEO, 30);
  std::string exporter(relay::kExporterSize, '\0');
  if (creds_) {
    // The handshake returns once this side's Finished is out, so the challenge leaves with it
    // and the client's proof comes back with its own Finished: one round trip less for every
    // connection. The client is known only by that proof, which is checked below.
    gnutls_init(&tls, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_START);
    gnutls_priority_set_direct(tls, kPriority, nullptr);
    gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, creds_);
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(relay::kAlpn.data())),
                        unsigned(relay::kAlpn.size())};
    gnutls_alpn_set_protocols(tls, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    gnutls_transport_set_int(tls, fd);
    gnutls_handshake_set_timeout(tls, kHandshakeSeconds * 1000);
    int rc;
    do rc = gnutls_handshake(tls);
    while (rc < 0 && !gnutls_error_is_fatal(rc));
    gnutls_datum_t chosen{};
    if (rc < 0 || gnutls_alpn_get_selected_protocol(tls, &chosen) < 0 ||
        std::string_view(reinterpret_cast<char*>(chosen.data), chosen.size) != relay::kAlpn) {
      say("relay: " + remote + " TLS handshake failed: " + (rc < 0 ? gnutls_strerror(rc) : "no ALPN kelo-relay/1"));
      return finish();
    }
    rc = gnutls_prf_rfc5705(tls, relay::kExporterLabel.size(), relay::kExporterLabel.data(), 0, nullptr,
                            exporter.size(), exporter.data());
    if (rc < 0) {
      say("relay: " + remote + " no TLS exporter: " + gnutls_strerror(rc));
      return finish();
    }
  }
  Stream s{fd, tls};
  std::string nonce(relay::kNonceSize, '\0');
  gnutls_rnd(GNUTLS_RND_NONCE, nonce.data(), nonce.size());
  relay::FrameReader reader;
  auto refuse = [&](const std::string& reason, const std::string& who) {
    say("relay: " + who + " refused (" + reason + ")");
    s.write(relay::encode(relay::refused(reason)));
    if (tls) gnutls_bye(tls, GNUTLS_SHUT_WR);
    finish();
  };
  if (!s.write(relay::encode(relay::challenge(nonce)))) return finish();
  std::optional<relay::Frame> first;
  try {
    first = readFrame(s, reader);
  } catch (const error::LinkError& e) {
    return refuse("protocol error", remote);
  }
  if (!first) return finish();
  if (first->type != relay::FrameType::hello) return refuse("expected hello", remote);
  std::string who = relay::short_id(first->peer) + " from " + remote;
  if (!relay::verify_auth(first->peer, first->sig, nonce, exporter)) return refuse("bad proof", who);
  if (config_.tokens && !config_.tokens->count(first->payload)) return refuse("unauthorized", who);

  auto c = std::make_shared<Client>();
  c->id = first->peer;
  c->fd = fd;
  c->tls = tls;
  std::shared_ptr<Client> replaced;
  {
    std::lock_guard lock(mutex_);
    auto& slot = clients_[c->id];
    replaced = std::exchange(slot, c);
  }
  if (replaced) {
    enqueue(*replaced, relay::encode(relay::refused("replaced")));
    std::lock_guard lock(replaced->mutex);
    replaced->closing = true;
    replaced->ready.notify_one();
  }
  enqueue(*c, relay::encode(relay::welcome()));
  say("relay: " + who + " connected");
  std::thread writing([this, c] { writer(c); });
  setTimeout(fd, SO_RCVTIMEO, relay::kIdleSeconds);
  std::string why = "closed";
  // The packets of one read, by destination: each destination's are queued at once, laid
  // back to back as its recv frames.
  struct Out {
    std::shared_ptr<Client> dst;
    std::string bytes;
    size_t frames = 0;
  };
  std::vector<Out> out;
  auto deliver = [&] {
    for (auto& o : out)
      if (o.frames) enqueuePackets(*o.dst, std::move(o.bytes), o.frames);
    out.clear();
  };
  std::vector<char> buf(65536);
  try {
    for (;;) {
      while (auto f = reader.next_encoded()) {
        auto [type, bytes] = *f;
        if (type == relay::FrameType::keepAlive) continue;
        if (type != relay::FrameType::send) {
          why = std::string("unexpected ") + relay::name(type);
          throw error::protocol(why);
        }
        std::string_view dstId = bytes.substr(relay::kHeaderSize, relay::kIdSize);
        auto slot = std::find_if(out.begin(), out.end(), [&](const Out& o) { return o.dst->id == dstId; });
        if (slot == out.end()) {
          std::shared_ptr<Client> dst;
          {
            std::lock_guard lock(mutex_);
            auto it = clients_.find(std::string(dstId));
            if (it != clients_.end()) dst = it->second;
          }
          if (!dst) {
            enqueue(*c, relay::encode(relay::peer_gone(dstId)));
            continue;
          }
          {
            std::lock_guard lock(dst->mutex);
            if (dst->senders.size() < 4096) dst->senders.insert(c->id);
          }
          Out o;
          o.dst = std::move(dst);
          o.bytes.reserve(reader.buffered() + bytes.size());
          out.push_back(std::move(o));
          slot = out.end() - 1;
        }
        // A send frame becomes the recv frame of the same length: its type and the id change.
        std::string& to = slot->bytes;
        to += char(relay::FrameType::recv);
        to += bytes.substr(1, relay::kHeaderSize - 1);
        to += c->id;
        to += bytes.substr(relay::kHeaderSize + relay::kIdSize);
        ++slot->frames;
      }
      deliver();
      ssize_t n = s.read(buf.data(), buf.size());
      if (n <= 0) break;
      reader.feed(std::string_view(buf.data(), size_t(n)));
    }
  } catch (const error::LinkError& e) {
    if (why == "closed") why = e.message();
  }
  deliver();
  leave(c);
  {
    std::lock_guard lock(c->mutex);
    c->closing = true;
    c->ready.notify_one();
  }
  shutdown(fd, SHUT_RDWR);
  writing.join();
  say("relay: " + who + " left (" + why + ")");
  finish();
}

}  // namespace kk_relay
