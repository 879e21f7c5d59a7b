#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "link/media/wire/Bytes.h"

namespace kk_link_media::time {

using kk_link_media::Micros;

// Saturating time arithmetic: a time after now counts as 0 ago; a deadline saturates.
constexpr Micros since(Micros now, Micros t) { return now > t ? now - t : 0; }
constexpr Micros plus(Micros t, Micros span) { return t + span < t ? ~Micros(0) : t + span; }

// Round-trip samples of the last windowUs (at most maxSamples), with the latest one apart.
class RttWindow {
 public:
  explicit RttWindow(Micros windowUs = 10'000'000, size_t maxSamples = 4096)
      : windowUs_(windowUs), maxSamples_(maxSamples) {}

  void push(Micros now, Micros rtt);
  std::optional<Micros> latest() const { return latest_; }
  // The i-th smallest value, i = ceil(p × n) clamped to [1, n]; nothing when empty.
  std::optional<Micros> percentile(double p) const;
  size_t size() const { return samples_.size(); }

 private:
  Micros windowUs_;
  size_t maxSamples_;
  std::optional<Micros> latest_;
  std::deque<std::pair<Micros, Micros>> samples_;
};

}  // namespace kk_link_media::time
