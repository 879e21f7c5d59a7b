#include "WireProbe.h"

#include "support/VdeWire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A UDP socket made by a thread of its own in side `side` (namespaces are per thread).
int socketIn(const VdeWire* wire, char side) {
  int fd = -1;
  std::thread([&] {
    if (wire && !wire->enter(side)) return;
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }).join();
  return fd;
}

sockaddr_in addressOf(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

}  // namespace

std::optional<WireFigures> probeWire(const VdeWire* wire, int count, int gapMicros) {
  const char* to = wire ? VdeWire::addressB : "127.0.0.1";
  const char* from = wire ? VdeWire::addressA : "127.0.0.1";
  int rx = socketIn(wire, 'b'), tx = socketIn(wire, 'a');
  auto closeBoth = [&] {
    if (rx >= 0) ::close(rx);
    if (tx >= 0) ::close(tx);
  };
  sockaddr_in bound = addressOf(to, 0), source = addressOf(from, 0);
  socklen_t length = sizeof bound;
  if (rx < 0 || tx < 0 || ::bind(rx, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
      ::bind(tx, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      ::getsockname(rx, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    closeBoth();
    return std::nullopt;
  }
  WireFigures figures;
  std::vector<double> delays;
  std::thread receiver([&] {
    char buffer[2048];
    int highest = -1;
    pollfd p{rx, POLLIN, 0};
    // Until nothing more came for a second after the last was sent (a safety net only).
    while (::poll(&p, 1, 1000) > 0) {
      ssize_t n = ::recv(rx, buffer, sizeof buffer, 0);
      if (n < 12) continue;
      int seq = 0;
      int64_t sentAt = 0;
      std::memcpy(&seq, buffer, 4);
      std::memcpy(&sentAt, buffer + 4, 8);
      if (seq < 0) break;  // the end mark
      delays.push_back(static_cast<double>(nowNanos() - sentAt) / 1e6);
      figures.received += 1;
      if (seq < highest) figures.reordered += 1;
      highest = std::max(highest, seq);
    }
  });
  std::vector<char> datagram(1200, 'x');
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    next += std::chrono::microseconds(gapMicros);
    std::this_thread::sleep_until(next);
    int64_t at = nowNanos();
    std::memcpy(datagram.data(), &i, 4);
    std::memcpy(datagram.data() + 4, &at, 8);
    if (::sendto(tx, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&bound), sizeof bound) > 0)
      figures.sent += 1;
  }
  // The end mark, sent a few times past the wire's delay and loss.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int end = -1;
  std::memcpy(datagram.data(), &end, 4);
  for (int i = 0; i < 5; ++i)
    ::sendto(tx, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&bound), sizeof bound);
  receiver.join();
  closeBoth();
  // None came across (the taps not up yet): the wire is not measured, not lossless-and-instant.
  if (delays.empty()) return std::nullopt;
  std::sort(delays.begin(), delays.end());
  figures.oneWayP50Ms = delays[delays.size() / 2];
  figures.oneWayP99Ms = delays[std::min(delays.size() - 1, delays.size() * 99 / 100)];
  return figures;
}
