// Loopback figures of the link's QUIC transport: handshake time, bulk stream throughput,
// datagram rate at 1,160 bytes and datagram round trip (each beside quic-go talking to
// quic-go in the same run: alternating rounds, medians), four sessions of one endpoint at once
// beside one alone, and how closely a paced media flow keeps its target under delay and loss
// with BBRv2 and with CUBIC. `rtt` runs only the round trip beside quic-go's, `four` only the
// four sessions, `idle` only what endpoints cost with nothing to do; `--load` runs the same again
// beside CPU hogs on every core.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <sys/resource.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <string_view>
#include <vector>

#include "link/core/GoPeer.h"
#include "support/CPULoad.h"

#include "link/core/endpoint/Binding.h"
#include "link/core/wire/Datagram.h"
#include "link/core/quic/QuicEngine.h"
#include "link/core/async/Runtime.h"

using namespace kk_link;
using namespace std::chrono;
using transport::quic::Engine;

namespace {

template <class T>
T run(asio::awaitable<T> task) {
  return asio::co_spawn(runtime::runtime().executor(), std::move(task), asio::use_future).get();
}

struct Pair {
  std::shared_ptr<Engine> server, client;
  asio::ip::udp::endpoint serverAddr;

  explicit Pair(bool cubic = false, double loss = 0, microseconds delay = microseconds(0)) {
    auto make = [&](bool isServer) {
      Engine::Config c;
      c.secretKey = binding::generate_link_key();
      c.server = isServer;
      c.sockets = {{asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), true}};
      c.transport.peerBidiStreams = isServer ? 33 : 0;
      c.cubic = cubic;
      c.lossRate = loss;
      c.delay = delay;
      return Engine::start(c);
    };
    server = make(true);
    client = make(false);
    serverAddr = server->local_endpoints().front();
  }
  ~Pair() {
    client->shutdown();
    server->shutdown();
  }
  std::pair<transport::ConnPtr, transport::ConnPtr> connect() {
    auto c = run(client->connect(serverAddr, server->public_key(), cc::TargetBitrate::make(3'500'000)));
    auto in = run(server->accept());
    return {c, in->conn};
  }
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[size_t(double(v.size() - 1) * p + 0.5)];
}

void handshakes() {
  Pair pair;
  std::vector<double> ms;
  for (int i = 0; i < 30; ++i) {
    auto t0 = steady_clock::now();
    auto [c, s] = pair.connect();
    ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    c->close(session::CloseCode::normal, "");
  }
  std::printf("handshake            p50 %.2f ms  p99 %.2f ms  (%zu handshakes)\n", percentile(ms, 0.5),
              percentile(ms, 0.99), ms.size());
}

// Mbit/s of one bulk stream of `total` bytes over `c` to `s`.
double bulkOver(transport::ConnPtr c, transport::ConnPtr s, size_t total) {
  std::string chunk(1 << 20, 'b');
  auto t0 = steady_clock::now();
  auto writer = asio::co_spawn(runtime::runtime().executor(), [&, conn = c]() -> asio::awaitable<void> {
    auto st = co_await conn->open_bi();
    for (size_t sent = 0; sent < total; sent += chunk.size()) co_await st.send->write_all(chunk);
    co_await st.send->finish();
  }, asio::use_future);
  size_t got = run([&, conn = s]() -> asio::awaitable<size_t> {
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

double bulk() {
  Pair pair;
  auto [c, s] = pair.connect();
  double mbits = bulkOver(c, s, 256 << 20);
  c->close(session::CloseCode::normal, "");
  return mbits;
}

// Four client endpoints, one session each, to one server endpoint, all sending at once,
// beside one of them alone.
void fourSessions() {
  Pair pair;
  std::vector<std::shared_ptr<Engine>> clients;
  std::vector<std::pair<transport::ConnPtr, transport::ConnPtr>> conns;
  for (int i = 0; i < 4; ++i) {
    Engine::Config cfg;
    cfg.secretKey = binding::generate_link_key();
    cfg.sockets = {{asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), true}};
    clients.push_back(Engine::start(cfg));
    auto c = run(clients.back()->connect(pair.serverAddr, pair.server->public_key(), cc::TargetBitrate::make(3'500'000)));
    auto in = run(pair.server->accept());
    conns.emplace_back(c, in->conn);
  }
  constexpr size_t each = 128 << 20;
  double alone = bulkOver(conns[0].first, conns[0].second, each);
  auto t0 = steady_clock::now();
  std::vector<std::thread> threads;
  for (auto& pc : conns) {
    auto c = pc.first, s = pc.second;
    threads.emplace_back([c, s] { bulkOver(c, s, each); });
  }
  for (auto& t : threads) t.join();
  double secs = duration<double>(steady_clock::now() - t0).count();
  double total = double(4 * each) * 8 / secs / 1e6;
  std::printf("four sessions        %.0f Mbit/s in all  beside one alone %.0f Mbit/s  ratio %.2f\n", total, alone,
              total / alone);
  for (auto& pc : conns) pc.first->close(session::CloseCode::normal, "");
  for (auto& e : clients) e->shutdown();
}

// Counts datagrams arriving at `conn` until it ends; also answers pings when `echo` is set.
std::future<size_t> counter(transport::ConnPtr conn, bool echo, std::atomic<size_t>* bytes = nullptr) {
  return asio::co_spawn(runtime::runtime().executor(), [conn, echo, bytes]() -> asio::awaitable<size_t> {
    size_t n = 0;
    while (auto d = co_await conn->read_datagram()) {
      ++n;
      if (bytes) *bytes += d->size();
      if (echo) conn->send_datagram(*d);
    }
    co_return n;
  }, asio::use_future);
}

double datagramRate() {
  Pair pair;
  auto [c, s] = pair.connect();
  std::atomic<size_t> bytes{0};
  auto received = counter(s, false, &bytes);
  size_t size = std::min<size_t>(1160, c->max_datagram_size());
  std::string d = datagram::frame(7, std::string(size - 1, 'd'));
  auto t0 = steady_clock::now();
  size_t sent = 0;
  // Offered as fast as the send queue takes them, keeping it from overflowing.
  while (steady_clock::now() - t0 < seconds(2)) {
    if (c->datagram_send_room() < 64 * 1024) {
      std::this_thread::sleep_for(microseconds(50));
      continue;
    }
    c->send_datagram(d);
    ++sent;
  }
  std::this_thread::sleep_for(milliseconds(200));
  double secs = duration<double>(steady_clock::now() - t0).count();
  size_t n = bytes / size;
  c->close(session::CloseCode::normal, "");
  received.get();
  (void)sent;
  return double(n) / secs;
}

std::pair<double, double> datagramRoundTrip() {
  Pair pair;
  auto [c, s] = pair.connect();
  auto echo = counter(s, true);
  std::vector<double> us = run([conn = c]() -> asio::awaitable<std::vector<double>> {
    std::vector<double> out;
    for (int i = 0; i < 2000; ++i) {
      std::string d = datagram::frame(7, "ping" + std::to_string(i));
      auto t0 = steady_clock::now();
      conn->send_datagram(d);
      auto back = co_await conn->read_datagram();
      if (!back) break;
      out.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
    }
    co_return out;
  }());
  c->close(session::CloseCode::normal, "");
  echo.get();
  return {percentile(us, 0.5), percentile(us, 0.99)};
}

// One run of `gopeer bench`: its figures by name ("bulk", "datagrams", "rtt50", "rtt99").
// `only` names one phase to run alone.
std::map<std::string, double> goRound(const std::string& peer, const std::string& only = "") {
  std::map<std::string, double> out;
  FILE* f = popen(("'" + peer + "' bench " + only).c_str(), "r");
  if (!f) return out;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    std::istringstream in(line);
    std::string name;
    double a = 0, b = 0;
    in >> name >> a >> b;
    if (name == "rtt") {
      out["rtt50"] = a;
      out["rtt99"] = b;
    } else {
      out[name] = a;
    }
  }
  pclose(f);
  return out;
}

double median(std::vector<double> v) { return v.empty() ? 0 : percentile(std::move(v), 0.5); }

void againstQuicGo() {
  std::string peer = kk_link::test::goPeer();
  std::map<std::string, std::vector<double>> ours, go;
  constexpr int rounds = 3;
  for (int r = 0; r < rounds; ++r) {
    ours["bulk"].push_back(bulk());
    ours["datagrams"].push_back(datagramRate());
    auto [p50, p99] = datagramRoundTrip();
    ours["rtt50"].push_back(p50);
    ours["rtt99"].push_back(p99);
    if (!peer.empty())
      for (auto& [name, v] : goRound(peer)) go[name].push_back(v);
  }
  auto row = [&](const char* what, const char* name, const char* unit) {
    double a = median(ours[name]), b = median(go[name]);
    if (b > 0) std::printf("%-22s %9.0f %-8s quic-go %9.0f  ratio %.2f\n", what, a, unit, b, a / b);
    else std::printf("%-22s %9.0f %-8s (quic-go peer not built here)\n", what, a, unit);
  };
  std::printf("medians of %d alternating rounds\n", rounds);
  row("bulk stream", "bulk", "Mbit/s");
  row("datagrams of 1160 B", "datagrams", "/s");
  row("datagram round trip", "rtt50", "us p50");
  row("datagram round trip", "rtt99", "us p99");
}

// The round trip alone, more rounds of it: its p50 is the figure most moved by load.
void roundTrips() {
  std::string peer = kk_link::test::goPeer();
  std::vector<double> ours50, ours99, go50, go99;
  constexpr int rounds = 5;
  for (int r = 0; r < rounds; ++r) {
    auto [p50, p99] = datagramRoundTrip();
    ours50.push_back(p50);
    ours99.push_back(p99);
    if (peer.empty()) continue;
    auto go = goRound(peer, "rtt");
    go50.push_back(go["rtt50"]);
    go99.push_back(go["rtt99"]);
  }
  double a = median(ours50), b = median(go50), c = median(ours99), d = median(go99);
  std::printf("datagram round trip, medians of %d alternating rounds: p50 %.0f us vs quic-go %.0f us, ratio %.2f; "
              "p99 %.0f vs %.0f us, ratio %.2f\n",
              rounds, a, b, b > 0 ? a / b : 0.0, c, d, d > 0 ? c / d : 0.0);
  for (size_t i = 0; i < ours50.size(); ++i)
    std::printf("  round %zu: p50 %.0f vs %.0f us\n", i + 1, ours50[i], i < go50.size() ? go50[i] : 0.0);
}

// Processor time of this process (every link thread) per second.
double cpuMsPerSecondOver(seconds span) {
  auto cpu = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto us = [](const timeval& t) { return double(t.tv_sec) * 1e6 + double(t.tv_usec); };
    return us(u.ru_utime) + us(u.ru_stime);
  };
  double before = cpu();
  std::this_thread::sleep_for(span);
  return (cpu() - before) / 1e3 / double(span.count());
}

// What endpoints cost while nothing happens: a pair alone, then with an idle session between them.
void idleCost() {
  Pair pair;
  double alone = cpuMsPerSecondOver(seconds(5));
  auto [c, s] = pair.connect();
  // The handshake's last acknowledgements are over long before.
  std::this_thread::sleep_for(milliseconds(500));
  double session = cpuMsPerSecondOver(seconds(10));
  c->close(session::CloseCode::normal, "");
  std::printf("idle                 %.2f ms CPU per s for two endpoints; %.2f ms per s with an idle session\n", alone,
              session);
}

// 20 Mbit/s of media as 60 pictures a second, each a burst of datagrams, for 5 s.
void mediaTracking(bool cubic, double loss, microseconds delay) {
  Pair pair(cubic, loss, delay);
  auto [c, s] = pair.connect();
  std::atomic<size_t> bytes{0};
  auto received = counter(s, false, &bytes);
  constexpr double targetBps = 20e6;
  size_t size = std::min<size_t>(1150, c->max_datagram_size());
  std::string d = datagram::frame(1, std::string(size - 1, 'v'));
  size_t perPicture = size_t(targetBps / 8 / 60 / double(size));
  datagram::Counters counters;
  auto t0 = steady_clock::now();
  for (int picture = 0; picture < 300; ++picture) {
    std::this_thread::sleep_until(t0 + microseconds(picture * 1'000'000 / 60));
    for (size_t i = 0; i < perPicture; ++i) {
      try {
        datagram::send_raw(*c, counters, d);
      } catch (const std::exception&) {
      }
    }
  }
  std::this_thread::sleep_for(milliseconds(500));
  double secs = 5.0;
  auto stats = c->counters();
  c->close(session::CloseCode::normal, "");
  received.get();
  std::printf("media %-5s loss %.0f%% delay %3ld ms  delivered %.1f of 20.0 Mbit/s  queue drops %lu  lost packets %lu\n",
              cubic ? "CUBIC" : "BBRv2", loss * 100, long(delay.count() / 1000), double(bytes) * 8 / secs / 1e6,
              (unsigned long)counters.drops.load(), (unsigned long)stats.packetsLost);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode;
  bool load = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--load") load = true;
    else mode = argv[i];
  }
  auto once = [&] {
    if (mode == "four") {
      fourSessions();
      return;
    }
    if (mode == "rtt") {
      roundTrips();
      return;
    }
    if (mode == "idle") {
      idleCost();
      return;
    }
    handshakes();
    againstQuicGo();
    fourSessions();
    for (bool cubic : {false, true}) {
      mediaTracking(cubic, 0, microseconds(0));
      mediaTracking(cubic, 0.02, milliseconds(20));
    }
  };
  std::printf("without added load\n");
  once();
  if (load) {
    kelo::CPULoad hogs;
    std::printf("beside %u CPU hogs\n", hogs.cores());
    once();
  }
  kk_link::runtime::shutdown();
  return 0;
}
