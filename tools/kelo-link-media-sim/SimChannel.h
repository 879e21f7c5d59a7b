#pragma once

#include <cstdint>
#include <optional>
#include <queue>
#include <random>
#include <vector>

#include "link/media/wire/Bytes.h"

namespace kelo::mediasim {

using kk_link_media::Bytes;
using kk_link_media::Micros;

struct ChannelSettings {
  double loss = 0;          // share of datagrams dropped at random
  Micros delayUs = 20'000;  // one-way propagation delay
  Micros jitterUs = 0;      // uniform extra delay 0..jitterUs
  uint64_t rateBps = 0;     // bottleneck rate, 0 = unlimited
  Micros queueLimitUs = 200'000;  // a datagram that would wait longer at the bottleneck is dropped
};

// One direction of a simulated path: random loss, a bottleneck with a drop-tail queue,
// propagation delay and jitter, all drawn from one seeded generator.
class SimChannel {
 public:
  SimChannel(const ChannelSettings& settings, uint64_t seed) : s_(settings), rng_(seed) {}

  void send(Micros now, Bytes datagram);
  // The next datagram that has arrived by now, in arrival order.
  bool receive(Micros now, Bytes& out);
  std::optional<Micros> next_arrival() const;
  // How long a datagram sent now would wait at the bottleneck.
  Micros queue_delay(Micros now) const { return busyUntil_ > now ? busyUntil_ - now : 0; }
  const ChannelSettings& settings() const { return s_; }

  uint64_t sent = 0, lostRandom = 0, lostQueue = 0, delivered = 0, bytes = 0;

 private:
  struct InFlight {
    Micros arrival;
    uint64_t order;
    Bytes data;
    bool operator>(const InFlight& o) const { return arrival != o.arrival ? arrival > o.arrival : order > o.order; }
  };
  ChannelSettings s_;
  std::mt19937_64 rng_;
  Micros busyUntil_ = 0;
  uint64_t order_ = 0;
  std::priority_queue<InFlight, std::vector<InFlight>, std::greater<InFlight>> flight_;
};

}  // namespace kelo::mediasim
