// GET /status from a real client while the service holds 1,000 idle local connections and
// 200 that trickle their head a byte a second, beside the same service with none (goal: p50
// within 2×); the service's resident memory and threads with them open, and 5 s after they
// are gone (the idle ones closed by the client, the trickling ones by the head deadline).
//
//   kelo_bench_http_under_load [--requests N]
//
// Starts kelo-desk on the virtual desktop with a private socket and waits for its start-up
// measurements to end before it measures.
#include "support/DeskProcess.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int idleCount = 1000;
constexpr int trickleCount = 200;

// One GET /status on a new connection, read to the server's close; its time in
// milliseconds, or a negative number when it got no 200.
double timedStatus(const std::string& path) {
  auto start = Clock::now();
  int fd = connectUnix(path);
  if (fd < 0) return -1;
  timeval guard{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  static const std::string request = "GET /status HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buffer[16384];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  if (reply.rfind("HTTP/1.1 200 ", 0) != 0) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Latency {
  double p50 = 0, p99 = 0;
  int failed = 0;
};

Latency measure(const std::string& path, int requests) {
  std::vector<double> times;
  Latency out;
  for (int i = 0; i < requests; ++i) {
    double ms = timedStatus(path);
    if (ms < 0) {
      ++out.failed;
    } else {
      times.push_back(ms);
    }
  }
  if (times.empty()) return out;
  std::sort(times.begin(), times.end());
  out.p50 = times[times.size() / 2];
  out.p99 = times[std::min(times.size() - 1, times.size() * 99 / 100)];
  return out;
}

void printUse(const char* label, const DeskProcess& desk) {
  // The anonymous part is the service's own; the rest, pages of shared libraries, goes and
  // comes with the machine's memory pressure.
  std::printf("  %-46s VmRSS %6.1f MB (anonymous %5.1f MB)   threads %5ld\n", label,
              desk.status("VmRSS") / 1024.0, desk.status("RssAnon") / 1024.0, desk.status("Threads"));
  std::fflush(stdout);
}

// Waits until the service has at least `threads` threads, or 20 s passed.
void waitForThreads(const DeskProcess& desk, long threads) {
  for (auto until = Clock::now() + std::chrono::seconds(20); Clock::now() < until;) {
    if (desk.status("Threads") >= threads) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int requests = 500;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--requests") requests = std::atoi(argv[++i]);

  // 1,200 connections of our own, and the service's ends of them.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 2 * (idleCount + trickleCount)) {
    std::fprintf(stderr, "the descriptor limit (%lu) is too low for this benchmark\n",
                 static_cast<unsigned long>(limit.rlim_cur));
    return 1;
  }

  DeskProcess desk;
  if (!desk.start(KELO_DESK_BINARY) || !desk.waitUntilAnswering()) return 1;
  const std::string socketPath = desk.socket();
  // The encoder measurement of the start runs for a few seconds on every core it gets.
  std::this_thread::sleep_until(desk.startedAt() + std::chrono::seconds(10));

  std::printf("kelo-desk --socket, GET /status on a new connection each, %d requests\n", requests);
  Latency bare = measure(socketPath, requests);
  std::printf("  %-46s p50 %6.3f ms   p99 %6.3f ms   failed %d\n", "no other connections", bare.p50, bare.p99,
              bare.failed);
  printUse("at rest", desk);

  std::vector<int> idle, trickling;
  for (int i = 0; i < idleCount; ++i)
    if (int fd = connectUnix(socketPath); fd >= 0) idle.push_back(fd);
  std::atomic<bool> trickle{true};
  std::vector<Clock::time_point> answeredAt(trickleCount);
  auto trickleStart = Clock::now();
  for (int i = 0; i < trickleCount; ++i)
    if (int fd = connectUnix(socketPath); fd >= 0) trickling.push_back(fd);
  // One byte a second on each: a head that would never end on its own.
  std::thread trickler([&] {
    const std::string head = "GET /status HTTP/1.1\r\nX-Slow: ";
    size_t sent = 0;
    while (trickle) {
      char byte = sent < head.size() ? head[sent] : 'x';
      for (int fd : trickling) ::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      ++sent;
      for (int i = 0; i < 10 && trickle; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // Each held connection has a thread of its own (the parked ones at rest among them).
  waitForThreads(desk, static_cast<long>(idle.size() + trickling.size()));

  char label[96];
  Latency loaded = measure(socketPath, requests);
  std::snprintf(label, sizeof label, "with %zu idle and %zu trickling", idle.size(), trickling.size());
  std::printf("  %-46s p50 %6.3f ms   p99 %6.3f ms   failed %d   p50 %.2f× of none (goal ≤ 2×)\n", label,
              loaded.p50, loaded.p99, loaded.failed, bare.p50 > 0 ? loaded.p50 / bare.p50 : 0.0);
  printUse(label, desk);

  // The idle ones go; the trickling ones keep on until the service ends them.
  for (int fd : idle) ::close(fd);
  size_t answered = 0;
  double lastAnswer = 0;
  std::vector<bool> done(trickling.size(), false);
  for (auto until = Clock::now() + std::chrono::seconds(60); answered < trickling.size() && Clock::now() < until;) {
    std::vector<pollfd> ready;
    for (size_t i = 0; i < trickling.size(); ++i)
      if (!done[i]) ready.push_back({trickling[i], POLLIN, 0});
    if (::poll(ready.data(), ready.size(), 200) <= 0) continue;
    for (const pollfd& entry : ready) {
      if (!(entry.revents & (POLLIN | POLLHUP))) continue;
      char buffer[4096];
      if (::recv(entry.fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0 && std::strncmp(buffer, "HTTP/1.1 400", 12) != 0)
        std::fprintf(stderr, "a trickling client got another answer\n");
      size_t i = static_cast<size_t>(std::find(trickling.begin(), trickling.end(), entry.fd) - trickling.begin());
      done[i] = true;
      ++answered;
      lastAnswer = std::chrono::duration<double>(Clock::now() - trickleStart).count();
    }
  }
  trickle = false;
  trickler.join();
  for (int fd : trickling) ::close(fd);
  std::printf("  %zu of %zu trickling clients answered 400 by the head deadline, the last %.1f s after its first byte\n",
              answered, trickling.size(), lastAnswer);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  printUse("5 s after they are gone", desk);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  printUse("15 s after they are gone", desk);
  desk.stop();
  return 0;
}
