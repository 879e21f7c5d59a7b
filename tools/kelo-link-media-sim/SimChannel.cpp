#include "SimChannel.h"

namespace kelo::mediasim {

void SimChannel::send(Micros now, Bytes d) {
  sent += 1;
  // Draws happen for every datagram in the same order, so one seed gives one history.
  double u = std::uniform_real_distribution<double>(0, 1)(rng_);
  Micros jitter = s_.jitterUs ? std::uniform_int_distribution<Micros>(0, s_.jitterUs)(rng_) : 0;
  if (u < s_.loss) {
    lostRandom += 1;
    return;
  }
  Micros leave = now;
  if (s_.rateBps) {
    Micros start = std::max(now, busyUntil_);
    if (start - now > s_.queueLimitUs) {
      lostQueue += 1;
      return;
    }
    busyUntil_ = start + Micros(double(d.size()) * 8 * 1e6 / double(s_.rateBps));
    leave = busyUntil_;
  }
  bytes += d.size();
  flight_.push({leave + s_.delayUs + jitter, order_++, std::move(d)});
}

bool SimChannel::receive(Micros now, Bytes& out) {
  if (flight_.empty() || flight_.top().arrival > now) return false;
  out = std::move(const_cast<InFlight&>(flight_.top()).data);
  flight_.pop();
  delivered += 1;
  return true;
}

std::optional<Micros> SimChannel::next_arrival() const {
  if (flight_.empty()) return std::nullopt;
  return flight_.top().arrival;
}

}  // namespace kelo::mediasim
