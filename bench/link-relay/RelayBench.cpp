// Loopback figures of kelo-relay: dial to welcome, a QUIC dial through it and the time until
// the punched direct path takes over, the forwarding rate of 1,200-byte packets from one
// endpoint to another with the relay's CPU (plain TCP beside a bare TCP echo thread, TLS beside
// a bare TLS echo thread, each moving the same encoded frames), a packet's round trip through
// it, and one bulk QUIC stream relayed beside direct (in a network namespace of its own, where
// the direct path can be blocked so the session stays on the relay); and, as root with vde2,
// dial to punched between two namespaces joined by a wire that delays each frame.

#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "link/core/Run.h"
#include "link/core/async/Runtime.h"
#include "link/core/endpoint/Binding.h"
#include "link/core/endpoint/Endpoint.h"
#include "link/core/relay/RelayChild.h"
#include "link/core/relay/RelayConnection.h"
#include "support/VdeWire.h"

using namespace kk_link;
using namespace std::chrono;
using Conn = std::unique_ptr<relay::RelayConnection>;

namespace {

constexpr size_t kPacket = 1200;
constexpr auto kOffered = seconds(2);

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[size_t(double(v.size() - 1) * p + 0.5)];
}

double cpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double threadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

Conn dial(const endpoint::RelayConfig& c, const std::string& key, const relay::RelayDialOptions& options = {}) {
  return test::run([&]() -> asio::awaitable<Conn> {
    co_return co_await relay::RelayConnection::connect(co_await asio::this_coro::executor, c, key, options);
  }());
}

// A throwaway CA and a certificate for 127.0.0.1 signed by it, made with openssl; empty paths
// when openssl could not make them.
struct Certs {
  std::filesystem::path dir;
  std::string ca, cert, key;
  explicit Certs(const std::string& ip = "127.0.0.1") {
    char tmpl[] = "/tmp/kk-relay-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    std::string caKey = (dir / "ca.key").string(), csr = (dir / "relay.csr").string(), ext = (dir / "ext").string();
    std::string q = " >/dev/null 2>&1";
    int rc = std::system(("printf 'subjectAltName=IP:" + ip + "\\n' > " + ext).c_str());
    rc |= std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=bench-ca"
                       " -keyout " + caKey + " -out " + (dir / "ca.pem").string() + q).c_str());
    rc |= std::system(("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=relay -keyout " +
                       (dir / "relay.key").string() + " -out " + csr + q).c_str());
    rc |= std::system(("openssl x509 -req -in " + csr + " -CA " + (dir / "ca.pem").string() + " -CAkey " + caKey +
                       " -CAcreateserial -days 1 -extfile " + ext + " -out " + (dir / "relay.pem").string() + q)
                          .c_str());
    if (rc != 0) return;
    ca = (dir / "ca.pem").string();
    cert = (dir / "relay.pem").string();
    key = (dir / "relay.key").string();
  }
  ~Certs() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  bool ok() const { return !ca.empty(); }
};

// The relay's own TLS settings, so the anchor pays for the same cipher suites.
constexpr const char* kTlsPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3";

// ---- the anchor: a thread echoing whatever a TCP connection sends ----

bool writeAll(int fd, const char* p, size_t n) {
  while (n) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

bool readExactly(int fd, char* p, size_t n) {
  while (n) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

int connectTcp(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One connection's bytes sent straight back by a thread of its own; its CPU time is kept.
class Echo {
 public:
  Echo() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 4);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    client_ = connectTcp(ntohs(a.sin_port));
    thread_ = std::thread([this] {
      int fd = ::accept(listener_, nullptr, nullptr);
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      double t0 = threadCpu();
      std::vector<char> buf(1 << 16);
      for (;;) {
        ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
        if (r <= 0 || !writeAll(fd, buf.data(), size_t(r))) break;
      }
      cpu_ = threadCpu() - t0;
      ::close(fd);
    });
  }
  int fd() const { return client_; }
  bool write(const char* p, size_t n) { return writeAll(client_, p, n); }
  ssize_t read(char* p, size_t n) { return ::recv(client_, p, n, 0); }
  // Ends the connection; the echo thread's CPU seconds.
  double stop() {
    if (thread_.joinable()) {
      ::shutdown(client_, SHUT_RDWR);
      thread_.join();
    }
    return cpu_;
  }
  ~Echo() {
    stop();
    ::close(client_);
    ::close(listener_);
  }

 private:
  int listener_ = -1, client_ = -1;
  std::thread thread_;
  double cpu_ = 0;
};

// The same over TLS 1.3 (GnuTLS, as the relay uses): the echo thread decrypts each record and
// encrypts it back, as the relay does once per hop. Our side sends from one thread and
// receives on another, which a GnuTLS session allows.
class TlsEcho {
 public:
  explicit TlsEcho(const Certs& certs) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 4);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    gnutls_certificate_allocate_credentials(&serverCreds_);
    gnutls_certificate_set_x509_key_file(serverCreds_, certs.cert.c_str(), certs.key.c_str(), GNUTLS_X509_FMT_PEM);
    gnutls_certificate_allocate_credentials(&clientCreds_);
    gnutls_certificate_set_x509_trust_file(clientCreds_, certs.ca.c_str(), GNUTLS_X509_FMT_PEM);
    thread_ = std::thread([this] {
      int fd = ::accept(listener_, nullptr, nullptr);
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      gnutls_session_t s;
      gnutls_init(&s, GNUTLS_SERVER);
      gnutls_priority_set_direct(s, kTlsPriority, nullptr);
      gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, serverCreds_);
      gnutls_transport_set_int(s, fd);
      int rc;
      do rc = gnutls_handshake(s);
      while (rc < 0 && !gnutls_error_is_fatal(rc));
      double t0 = threadCpu();
      std::vector<char> buf(1 << 16);
      while (rc >= 0) {
        ssize_t r = gnutls_record_recv(s, buf.data(), buf.size());
        if (r == GNUTLS_E_INTERRUPTED || r == GNUTLS_E_AGAIN) continue;
        if (r <= 0 || !sendAll(s, buf.data(), size_t(r))) break;
      }
      cpu_ = threadCpu() - t0;
      gnutls_deinit(s);
      ::close(fd);
    });
    client_ = connectTcp(ntohs(a.sin_port));
    gnutls_init(&session_, GNUTLS_CLIENT);
    gnutls_priority_set_direct(session_, kTlsPriority, nullptr);
    gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, clientCreds_);
    gnutls_session_set_verify_cert(session_, "127.0.0.1", 0);
    gnutls_transport_set_int(session_, client_);
    int rc;
    do rc = gnutls_handshake(session_);
    while (rc < 0 && !gnutls_error_is_fatal(rc));
    ok_ = rc >= 0;
  }
  bool ok() const { return ok_; }
  bool write(const char* p, size_t n) { return ok_ && sendAll(session_, p, n); }
  ssize_t read(char* p, size_t n) {
    for (;;) {
      ssize_t r = gnutls_record_recv(session_, p, n);
      if (r != GNUTLS_E_INTERRUPTED && r != GNUTLS_E_AGAIN) return r;
    }
  }
  double stop() {
    if (thread_.joinable()) {
      ::shutdown(client_, SHUT_RDWR);
      thread_.join();
    }
    return cpu_;
  }
  ~TlsEcho() {
    stop();
    gnutls_deinit(session_);
    gnutls_certificate_free_credentials(clientCreds_);
    gnutls_certificate_free_credentials(serverCreds_);
    ::close(client_);
    ::close(listener_);
  }

 private:
  static bool sendAll(gnutls_session_t s, const char* p, size_t n) {
    while (n) {
      ssize_t w = gnutls_record_send(s, p, n);
      if (w == GNUTLS_E_INTERRUPTED || w == GNUTLS_E_AGAIN) continue;
      if (w <= 0) return false;
      p += w;
      n -= size_t(w);
    }
    return true;
  }
  int listener_ = -1, client_ = -1;
  gnutls_certificate_credentials_t serverCreds_ = nullptr, clientCreds_ = nullptr;
  gnutls_session_t session_ = nullptr;
  bool ok_ = false;
  std::thread thread_;
  double cpu_ = 0;
};

struct Rate {
  double perSecond = 0, perCpuSecond = 0, delivered = 0;
};

constexpr int kBatch = 16;

std::string batchOf(const std::string& frame) {
  std::string batch;
  for (int i = 0; i < kBatch; ++i) batch += frame;
  return batch;
}

// The same encoded frames written for kOffered and read back as they come.
template <class E>
Rate bareRate(E& echo, const std::string& frame) {
  std::atomic<bool> done{false};
  std::atomic<size_t> written{0};
  auto t0 = steady_clock::now();
  std::thread writer([&] {
    std::string batch = batchOf(frame);
    while (steady_clock::now() - t0 < kOffered && echo.write(batch.data(), batch.size())) written += kBatch;
    done = true;
  });
  std::vector<char> buf(1 << 16);
  size_t bytes = 0;
  while (!done || bytes < written * frame.size()) {
    ssize_t r = echo.read(buf.data(), buf.size());
    if (r <= 0) break;
    bytes += size_t(r);
  }
  double secs = duration<double>(steady_clock::now() - t0).count();
  writer.join();
  double cpu = echo.stop();
  double packets = double(bytes / frame.size());
  return {packets / secs, cpu > 0 ? packets / cpu : 0, written ? packets / double(written) : 0};
}

// A packet of kPacket bytes and back, one at a time.
std::vector<double> bareRoundTrips(const std::string& frame, int count) {
  Echo echo;
  std::vector<double> us;
  std::string back(frame.size(), '\0');
  for (int i = 0; i < count; ++i) {
    auto t0 = steady_clock::now();
    if (!writeAll(echo.fd(), frame.data(), frame.size()) || !readExactly(echo.fd(), back.data(), back.size())) break;
    us.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
  }
  return us;
}

// ---- through kelo-relay ----

struct Pair {
  std::string keyA = binding::generate_link_key(), keyB = binding::generate_link_key();
  std::string idA = binding::link_public_key(keyA), idB = binding::link_public_key(keyB);
  Conn a, b;
  Pair(test::Relay& relay, const std::string& scheme = "http", const relay::RelayDialOptions& options = {}) {
    a = dial(relay.config(scheme), keyA, options);
    b = dial(relay.config(scheme), keyB, options);
  }
};

// A writes send frames to B for kOffered; B counts what arrives. The relay drops what overflows
// B's queue, so the end is told by a marker sent once the arrivals have settled.
// With `certs`, over TLS.
Rate relayRate(const std::string& packet, const Certs* certs = nullptr) {
  double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
  size_t written = 0, got = 0;
  double secs = 0;
  {
    std::vector<std::string> args = {"--discovery-port", "0"};
    relay::RelayDialOptions options;
    if (certs) {
      args.insert(args.end(), {"--cert", certs->cert, "--key", certs->key});
      options.caFile = certs->ca;
    }
    test::Relay relay(args);
    Pair p(relay, certs ? "https" : "http", options);
    std::atomic<size_t> arrived{0};
    std::atomic<int64_t> lastNs{0};
    auto t0 = steady_clock::now();
    auto reader = asio::co_spawn(runtime::runtime().executor(), [&]() -> asio::awaitable<void> {
      while (auto f = co_await p.b->read()) {
        if (f->type != relay::FrameType::recv) continue;
        if (f->payload == "end") break;
        ++arrived;
        lastNs = duration_cast<nanoseconds>(steady_clock::now() - t0).count();
      }
    }, asio::use_future);
    std::string batch = batchOf(relay::encode(relay::send(p.idB, packet)));
    written = test::run([&]() -> asio::awaitable<size_t> {
      size_t n = 0;
      while (steady_clock::now() - t0 < kOffered) {
        co_await p.a->write_encoded(batch);
        n += kBatch;
      }
      co_return n;
    }());
    // Settled: no arrival for 200 ms (or all of them in).
    for (size_t seen = SIZE_MAX; arrived != written && arrived != seen;) {
      seen = arrived;
      std::this_thread::sleep_for(milliseconds(200));
    }
    test::run([&]() -> asio::awaitable<void> { co_await p.a->write(relay::send(p.idB, "end")); }());
    reader.get();
    got = arrived;
    secs = double(lastNs) / 1e9;
  }
  double cpu = cpuSeconds(RUSAGE_CHILDREN) - cpu0;
  return {secs > 0 ? double(got) / secs : 0, cpu > 0 ? double(got) / cpu : 0, written ? double(got) / double(written) : 0};
}

// A packet from A to B and B's echo back, one at a time.
std::vector<double> relayRoundTrips(test::Relay& relay, const std::string& packet, int count) {
  Pair p(relay);
  auto echo = asio::co_spawn(runtime::runtime().executor(), [&]() -> asio::awaitable<void> {
    while (auto f = co_await p.b->read()) {
      if (f->type != relay::FrameType::recv) continue;
      if (f->payload == "end") break;
      co_await p.b->write(relay::send(p.idA, f->payload));
    }
  }, asio::use_future);
  auto us = test::run([&]() -> asio::awaitable<std::vector<double>> {
    std::vector<double> out;
    std::string ping = relay::encode(relay::send(p.idB, packet));
    for (int i = 0; i < count; ++i) {
      auto t0 = steady_clock::now();
      co_await p.a->write_encoded(ping);
      std::optional<relay::Frame> back;
      while ((back = co_await p.a->read()) && back->type != relay::FrameType::recv) {
      }
      if (!back) break;
      out.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
    }
    co_await p.a->write(relay::send(p.idB, "end"));
    co_return out;
  }());
  echo.get();
  return us;
}

void dials(test::Relay& relay) {
  std::vector<double> welcome, bare;
  for (int i = 0; i < 50; ++i) {
    std::string key = binding::generate_link_key();
    auto t0 = steady_clock::now();
    auto c = dial(relay.config("http"), key);
    welcome.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
    c->close();
    t0 = steady_clock::now();
    int fd = connectTcp(relay.port);
    bare.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
    ::close(fd);
  }
  double a = percentile(welcome, 0.5), b = percentile(bare, 0.5);
  std::printf("dial to welcome        p50 %7.1f us  p99 %7.1f us   bare TCP connect p50 %6.1f us  ratio %.1f\n", a,
              percentile(welcome, 0.99), b, a / b);
}

// Endpoints that know only each other's id and relay: the dial through the relay, then the time
// until both sides have punched through to the direct path, beside a direct dial of the same pair.
void punched(test::Relay& relay) {
  std::string url = "http://127.0.0.1:" + std::to_string(relay.port) + "/";
  auto config = [&](endpoint::Role role) {
    endpoint::EndpointConfig c;
    c.role = role;
    c.secretKey = binding::generate_link_key();
    c.bindIps = {asio::ip::make_address("127.0.0.1")};
    c.relays = {url};
    return c;
  };
  auto onRelay = [](const transport::ConnPtr& c) { return c->path({}).kind == path::PathKind::relay; };
  auto untilMoved = [&](const transport::ConnPtr& c) {
    return test::run([c, onRelay]() -> asio::awaitable<bool> {
      auto events = c->path_events();
      while (onRelay(c))
        if (!co_await events.changed()) co_return false;
      co_return true;
    }());
  };
  std::vector<double> relayed, moved, direct;
  for (int i = 0; i < 10; ++i) {
    auto server = test::run(endpoint::Endpoint::bind(config(endpoint::Role::server)));
    auto client = test::run(endpoint::Endpoint::bind(config(endpoint::Role::client)));
    auto t0 = steady_clock::now();
    auto conn = test::run(client->connect(endpoint::AddrInfo{server->id(), {url}, {}}));
    bool wasRelayed = onRelay(conn);
    relayed.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    auto in = test::run(server->accept());
    if (wasRelayed && in && untilMoved(conn) && untilMoved(in->conn))
      moved.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    conn->close(session::CloseCode::normal, "");
    t0 = steady_clock::now();
    auto straight = test::run(client->connect(endpoint::AddrInfo{server->id(), {}, server->addr_info().direct}));
    direct.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    auto in2 = test::run(server->accept());
    straight->close(session::CloseCode::normal, "");
    client->close();
    server->close();
  }
  std::printf("QUIC dial via relay    p50 %7.2f ms  direct dial p50 %6.2f ms  ratio %.1f\n", percentile(relayed, 0.5),
              percentile(direct, 0.5), percentile(relayed, 0.5) / percentile(direct, 0.5));
  std::printf("dial to punched        p50 %7.2f ms  max %7.2f ms  (%zu of 10 moved off the relay)\n",
              percentile(moved, 0.5), moved.empty() ? 0 : *std::max_element(moved.begin(), moved.end()), moved.size());
}

// Alternating rounds of the relay and its anchor, plain TCP or (with `certs`) TLS.
void rates(const std::string& packet, const std::string& frame, const Certs* certs) {
  std::vector<double> relayed, bare, relayedCpu, bareCpu, relayedShare;
  for (int round = 0; round < 3; ++round) {
    auto r = relayRate(packet, certs);
    Rate b;
    if (certs) {
      TlsEcho echo(*certs);
      if (!echo.ok()) {
        std::printf("TLS forwarding skipped: the bare TLS echo's handshake failed\n");
        return;
      }
      b = bareRate(echo, frame);
    } else {
      Echo echo;
      b = bareRate(echo, frame);
    }
    relayed.push_back(r.perSecond);
    relayedCpu.push_back(r.perCpuSecond);
    relayedShare.push_back(r.delivered);
    bare.push_back(b.perSecond);
    bareCpu.push_back(b.perCpuSecond);
  }
  auto med = [](std::vector<double> v) { return percentile(std::move(v), 0.5); };
  const char* anchor = certs ? "bare TLS echo" : "bare TCP echo";
  std::printf("%s: medians of 3 alternating rounds of %lld s, packets of %zu B (frames of %zu B)\n",
              certs ? "TLS 1.3" : "plain TCP", (long long)kOffered.count(), kPacket, frame.size());
  std::printf("forwarded per second   %9.0f /s   %s %9.0f /s   ratio %.2f  (%.1f%% of offered delivered)\n",
              med(relayed), anchor, med(bare), med(relayed) / med(bare), med(relayedShare) * 100);
  std::printf("per CPU second         %9.0f /s   %s %9.0f /s   ratio %.2f  (relay process / echo thread)\n",
              med(relayedCpu), anchor, med(bareCpu), med(relayedCpu) / med(bareCpu));
}

// Mbit/s of one bulk stream of `total` bytes from `c` to `s`.
double bulkOver(const transport::ConnPtr& c, const transport::ConnPtr& s, size_t total) {
  std::string chunk(1 << 20, 'b');
  auto t0 = steady_clock::now();
  auto writer = asio::co_spawn(runtime::runtime().executor(), [&, conn = c]() -> asio::awaitable<void> {
    auto st = co_await conn->open_bi();
    for (size_t sent = 0; sent < total; sent += chunk.size()) co_await st.send->write_all(chunk);
    co_await st.send->finish();
  }, asio::use_future);
  size_t got = test::run([&, conn = s]() -> asio::awaitable<size_t> {
    auto st = co_await conn->accept_bi();
    std::vector<char> buf(1 << 16);
    size_t n = 0;
    while (auto r = co_await st->recv->read(std::span<char>(buf.data(), buf.size()))) n += *r;
    co_return n;
  }());
  writer.get();
  double secs = duration<double>(steady_clock::now() - t0).count();
  return double(got) * 8 / secs / 1e6;
}

// One bulk stream between two endpoints dialled directly, then between two endpoints dialled
// through the relay with every UDP packet dropped, so punching never moves them off it. Runs
// in a network namespace of its own (a child process), so the drop touches nothing else.
int relayedBulk() {
  if (::unshare(CLONE_NEWNET) != 0) {
    std::printf("relayed bulk skipped: no network namespace of its own (needs root)\n");
    return 0;
  }
  if (std::system("ip link set lo up") != 0) {
    std::printf("relayed bulk skipped: could not bring up loopback in the namespace\n");
    return 0;
  }
  constexpr size_t kTotal = 32 << 20;
  test::Relay relay({"--discovery-port", "0"});
  if (relay.port == 0) {
    std::printf("relayed bulk skipped: kelo-relay did not start in the namespace\n");
    return 1;
  }
  std::string url = "http://127.0.0.1:" + std::to_string(relay.port) + "/";
  auto bind = [&](endpoint::Role role) {
    endpoint::EndpointConfig c;
    c.role = role;
    c.secretKey = binding::generate_link_key();
    c.bindIps = {asio::ip::make_address("127.0.0.1")};
    c.relays = {url};
    return test::run(endpoint::Endpoint::bind(c));
  };
  auto onRelay = [](const transport::ConnPtr& c) { return c->path({}).kind == path::PathKind::relay; };
  std::vector<double> direct, relayed;
  bool stayed = true;
  {
    auto server = bind(endpoint::Role::server), client = bind(endpoint::Role::client);
    for (int i = 0; i < 3; ++i) {
      auto conn = test::run(client->connect(endpoint::AddrInfo{server->id(), {}, server->addr_info().direct}));
      auto in = test::run(server->accept());
      if (!in) return 1;
      direct.push_back(bulkOver(conn, in->conn, kTotal));
      conn->close(session::CloseCode::normal, "");
    }
    client->close();
    server->close();
  }
  if (std::system("nft add table inet kkbench && nft add chain inet kkbench in '{ type filter hook input priority 0; }'"
                  " && nft add rule inet kkbench in meta l4proto udp drop") != 0) {
    std::printf("relayed bulk skipped: nft could not block the direct path\n");
    return 0;
  }
  {
    auto server = bind(endpoint::Role::server), client = bind(endpoint::Role::client);
    for (int i = 0; i < 3; ++i) {
      auto conn = test::run(client->connect(endpoint::AddrInfo{server->id(), {url}, {}}));
      auto in = test::run(server->accept());
      if (!in) return 1;
      stayed = stayed && onRelay(conn);
      relayed.push_back(bulkOver(conn, in->conn, kTotal));
      stayed = stayed && onRelay(conn) && onRelay(in->conn);
      conn->close(session::CloseCode::normal, "");
    }
    client->close();
    server->close();
  }
  double r = percentile(relayed, 0.5), d = percentile(direct, 0.5);
  std::printf("bulk stream, %zu MiB, medians of 3: relayed %7.1f Mbit/s   direct %7.1f Mbit/s   ratio %.2f  (%s)\n",
              kTotal >> 20, r, d, r / d, stayed ? "stayed on the relay" : "LEFT the relay: figure is not relayed");
  return 0;
}

// ---- dial to punched across a delaying wire ----

constexpr int kWireDelayMs = 50;  // each way

// The server endpoint in side b, accepting until killed; its id goes out on `out`.
[[noreturn]] void wireServer(const VdeWire& wire, const std::string& url, const std::string& ca, int out) {
  if (!wire.enter('b')) std::_Exit(1);
  endpoint::EndpointConfig c;
  c.role = endpoint::Role::server;
  c.secretKey = binding::generate_link_key();
  c.bindIps = {asio::ip::make_address("10.77.0.2")};
  c.relays = {url};
  c.relayCa = ca;
  auto server = test::run(endpoint::Endpoint::bind(c));
  // Its relay connection crosses the wire: up before the first dial, so no dial pays for it.
  for (auto t0 = steady_clock::now(); !server->home_relay() && steady_clock::now() - t0 < seconds(10);)
    std::this_thread::sleep_for(milliseconds(1));
  std::string id = server->id() + "\n";
  if (::write(out, id.data(), id.size()) != ssize_t(id.size())) std::_Exit(1);
  ::close(out);
  std::vector<transport::ConnPtr> held;
  for (;;) {
    auto in = asio::co_spawn(runtime::runtime().executor(), server->accept(), asio::use_future).get();
    if (!in) std::_Exit(0);
    held.push_back(in->conn);
  }
}

// A dial knowing only the server's id and relay, until the dialler's connection has moved to
// the punched path; the relay sits on the dialler's side, the server across the wire.
int punchedOverWire() {
  VdeWire wire("kkrb", "-d " + std::to_string(kWireDelayMs));
  if (!wire.why.empty()) {
    std::printf("dial to punched over a %d ms wire skipped: %s\n", kWireDelayMs, wire.why.c_str());
    return 0;
  }
  Certs certs("10.77.0.1");
  if (!certs.ok()) {
    std::printf("dial to punched over a %d ms wire skipped: openssl could not make a certificate\n", kWireDelayMs);
    return 0;
  }
  if (!wire.enter('a')) {
    std::printf("dial to punched over a %d ms wire skipped: could not enter the namespace\n", kWireDelayMs);
    return 0;
  }
  test::Child relay({test::kRelay, "--listen", "10.77.0.1:0", "--discovery-port", "0", "--cert", certs.cert, "--key",
                     certs.key});
  auto line = relay.line_within(10);
  std::string prefix = "relay listening on 10.77.0.1:";
  if (!line || !line->starts_with(prefix)) {
    std::printf("dial to punched over a %d ms wire skipped: kelo-relay did not start\n", kWireDelayMs);
    return 1;
  }
  std::string url = "https://10.77.0.1:" + line->substr(prefix.size()) + "/";
  int fds[2];
  if (::pipe(fds) != 0) return 1;
  std::fflush(stdout);
  pid_t server = ::fork();
  if (server == 0) {
    ::close(fds[0]);
    wireServer(wire, url, certs.ca, fds[1]);
  }
  ::close(fds[1]);
  std::string id;
  char ch;
  while (::read(fds[0], &ch, 1) == 1 && ch != '\n') id += ch;
  ::close(fds[0]);
  std::vector<double> dialled, moved;
  int tries = 5;
  if (!id.empty()) {
    endpoint::EndpointConfig c;
    c.role = endpoint::Role::client;
    c.secretKey = binding::generate_link_key();
    c.bindIps = {asio::ip::make_address("10.77.0.1")};
    c.relays = {url};
    c.relayCa = certs.ca;
    auto client = test::run(endpoint::Endpoint::bind(c));
    for (int i = 0; i < tries; ++i) {
      auto t0 = steady_clock::now();
      auto conn = test::run(client->connect(endpoint::AddrInfo{id, {url}, {}}));
      dialled.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
      // A benchmark may poll: the figure is the move, seen within a millisecond.
      while (conn->path({}).kind == path::PathKind::relay && steady_clock::now() - t0 < seconds(5))
        std::this_thread::sleep_for(milliseconds(1));
      if (conn->path({}).kind != path::PathKind::relay)
        moved.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
      conn->close(session::CloseCode::normal, "");
    }
    client->close();
  }
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  double rtt = 2.0 * kWireDelayMs, p50 = percentile(moved, 0.5);
  std::printf("over a wire of %d ms each way (round trip %.0f ms), TLS relay on the dialler's side, %d dials:\n",
              kWireDelayMs, rtt, tries);
  std::printf("dial via relay         p50 %7.0f ms  (%.1f round trips)\n", percentile(dialled, 0.5),
              percentile(dialled, 0.5) / rtt);
  std::printf("dial to punched        p50 %7.0f ms  max %7.0f ms  (%zu of %d moved)  %.1f round trips in all,"
              " %.1f past the dial\n",
              p50, moved.empty() ? 0 : *std::max_element(moved.begin(), moved.end()), moved.size(), tries, p50 / rtt,
              (p50 - percentile(dialled, 0.5)) / rtt);
  return 0;
}

}  // namespace

int main() {
  // First, before any thread: the namespace child must fork from a single-threaded process.
  std::fflush(stdout);
  pid_t child = ::fork();
  if (child == 0) {
    int rc = relayedBulk();
    std::fflush(stdout);
    kk_link::runtime::shutdown();
    std::_Exit(rc);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    std::printf("relayed bulk failed (status %d)\n", status);
  child = ::fork();
  if (child == 0) {
    int rc = punchedOverWire();
    std::fflush(stdout);
    kk_link::runtime::shutdown();
    std::_Exit(rc);
  }
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    std::printf("dial to punched over the wire failed (status %d)\n", status);

  test::Relay relay({"--discovery-port", "0"});
  if (relay.port == 0) {
    std::fprintf(stderr, "kelo-relay did not start (%s)\n", test::kRelay.c_str());
    return 1;
  }
  dials(relay);
  punched(relay);

  std::string packet(kPacket, 'p');
  // The anchor moves the very bytes the relay would: a send frame of the packet.
  std::string frame = relay::encode(relay::send(binding::link_public_key(binding::generate_link_key()), packet));
  rates(packet, frame, nullptr);
  Certs certs;
  if (certs.ok())
    rates(packet, frame, &certs);
  else
    std::printf("TLS forwarding skipped: openssl could not make a throwaway CA and certificate\n");

  auto rt = relayRoundTrips(relay, packet, 2000);
  auto bt = bareRoundTrips(frame, 2000);
  std::printf("round trip p50         %9.1f us   bare TCP echo %9.1f us   adds %.1f us\n", percentile(rt, 0.5),
              percentile(bt, 0.5), percentile(rt, 0.5) - percentile(bt, 0.5));
  std::printf("round trip p99         %9.1f us   bare TCP echo %9.1f us   adds %.1f us\n", percentile(rt, 0.99),
              percentile(bt, 0.99), percentile(rt, 0.99) - percentile(bt, 0.99));
  kk_link::runtime::shutdown();
  return 0;
}
