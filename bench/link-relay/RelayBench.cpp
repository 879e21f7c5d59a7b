// Loopback figures of kelo-relay (plain TCP): dial to welcome, a QUIC dial through it and the
// time until the punched direct path takes over, the forwarding rate of
// 1,200-byte packets from one endpoint to another with the relay's CPU, and a packet's round
// trip through it, each beside a bare TCP echo thread moving the same encoded frames in the
// same run.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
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

Conn dial(const endpoint::RelayConfig& c, const std::string& key) {
  return test::run([&]() -> asio::awaitable<Conn> {
    co_return co_await relay::RelayConnection::connect(co_await asio::this_coro::executor, c, key);
  }());
}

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
Rate bareRate(const std::string& frame) {
  Echo echo;
  int fd = echo.fd();
  std::atomic<bool> done{false};
  std::atomic<size_t> written{0};
  auto t0 = steady_clock::now();
  std::thread writer([&] {
    std::string batch = batchOf(frame);
    while (steady_clock::now() - t0 < kOffered && writeAll(fd, batch.data(), batch.size())) written += kBatch;
    done = true;
  });
  std::vector<char> buf(1 << 16);
  size_t bytes = 0;
  while (!done || bytes < written * frame.size()) {
    ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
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
  Pair(test::Relay& relay) {
    a = dial(relay.config("http"), keyA);
    b = dial(relay.config("http"), keyB);
  }
};

// A writes send frames to B for kOffered; B counts what arrives. The relay drops what overflows
// B's queue, so the end is told by a marker sent once the arrivals have settled.
Rate relayRate(const std::string& packet) {
  double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
  size_t written = 0, got = 0;
  double secs = 0;
  {
    test::Relay relay({"--discovery-port", "0"});
    Pair p(relay);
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

}  // namespace

int main() {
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
  std::vector<double> relayed, bare, relayedCpu, bareCpu, relayedShare;
  for (int round = 0; round < 3; ++round) {
    auto r = relayRate(packet);
    auto b = bareRate(frame);
    relayed.push_back(r.perSecond);
    relayedCpu.push_back(r.perCpuSecond);
    relayedShare.push_back(r.delivered);
    bare.push_back(b.perSecond);
    bareCpu.push_back(b.perCpuSecond);
  }
  auto med = [](std::vector<double> v) { return percentile(std::move(v), 0.5); };
  std::printf("medians of 3 alternating rounds of %lld s, packets of %zu B (frames of %zu B)\n",
              (long long)kOffered.count(), kPacket, frame.size());
  std::printf("forwarded per second   %9.0f /s   bare TCP echo %9.0f /s   ratio %.2f  (%.1f%% of offered delivered)\n",
              med(relayed), med(bare), med(relayed) / med(bare), med(relayedShare) * 100);
  std::printf("per CPU second         %9.0f /s   bare TCP echo %9.0f /s   ratio %.2f  (relay process / echo thread)\n",
              med(relayedCpu), med(bareCpu), med(relayedCpu) / med(bareCpu));

  auto rt = relayRoundTrips(relay, packet, 2000);
  auto bt = bareRoundTrips(frame, 2000);
  std::printf("round trip p50         %9.1f us   bare TCP echo %9.1f us   adds %.1f us\n", percentile(rt, 0.5),
              percentile(bt, 0.5), percentile(rt, 0.5) - percentile(bt, 0.5));
  std::printf("round trip p99         %9.1f us   bare TCP echo %9.1f us   adds %.1f us\n", percentile(rt, 0.99),
              percentile(bt, 0.99), percentile(rt, 0.99) - percentile(bt, 0.99));
  kk_link::runtime::shutdown();
  return 0;
}
