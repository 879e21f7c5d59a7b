// The QUIC side of the WebRTC link benchmark: our own client dials "kelo-link-client serve" and
// times what the Chromium page times over WebRTC (hello, calls, datagram echoes, a credit-free
// stream), printing one JSON line.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/text/Json.h"
#include "link/facade/KeloLink.h"

using namespace kk_link_ffi;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

kelo::Json summary(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v.empty() ? 0.0 : v[std::min(v.size() - 1, size_t(q * double(v.size())))]; };
  return {{"p50", at(0.5)}, {"p99", at(0.99)}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: kelo_bench_link_quic ID IP:PORT CALLS STREAM_BYTES\n");
    return 2;
  }
  size_t calls = std::stoul(argv[3]), streamBytes = std::stoul(argv[4]);
  int rc = 0;
  try {
    EndpointConfig c;
    c.role = Role::client;
    c.secretKey = generateLinkKey();
    c.bindIps = {"127.0.0.1"};
    auto ep = bindEndpoint(c);
    Hello hello{"pair 123456", {"bench-quic", "Bench"}, {"bench", "1"}, {}};
    auto t0 = Clock::now();
    auto s = ep->dial({argv[1], {}, {argv[2]}}, hello, 10'000);
    double welcome = ms(t0, Clock::now());
    std::vector<double> callTimes, dgramTimes;
    auto start = Clock::now();
    for (size_t i = 0; i < calls; ++i) {
      auto a = Clock::now();
      auto r = s->request({"GET", "/status", {}, false}, {});
      r->readAll(1 << 20);
      callTimes.push_back(ms(a, Clock::now()));
    }
    double callSeconds = ms(start, Clock::now()) / 1000;
    for (size_t i = 0; i < calls; ++i) {
      auto a = Clock::now();
      s->sendDatagram(6, "ping");
      if (!s->recvDatagram(6)) break;
      dgramTimes.push_back(ms(a, Clock::now()));
    }
    Bytes body(streamBytes, 'q');
    auto b = Clock::now();
    auto r = s->request({"POST", "/echo", {}, false}, body);
    Bytes back = r->readAll(streamBytes + 1);
    double streamSeconds = ms(b, Clock::now()) / 1000;
    kelo::Json out{{"welcomeMs", welcome},
                   {"call", summary(callTimes)},
                   {"callsPerSecond", double(calls) / callSeconds},
                   {"datagram", summary(dgramTimes)},
                   {"streamMbps", back.size() == body.size() ? 8.0 * double(body.size()) / streamSeconds / 1e6 : 0.0}};
    std::printf("%s\n", out.dump().c_str());
    s->close(0, "");
    ep->close();
  } catch (const LinkError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    rc = 1;
  }
  shutdownLink();
  return rc;
}
