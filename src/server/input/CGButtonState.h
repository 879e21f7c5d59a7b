#pragma once

#include "base/async/Clock.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace kelo {

// The left button as this process pressed it: the flags of the held press and when it was
// posted (uptime seconds). One shared record, so a release or drag from any request never
// reaches the desktop within 15 ms of its press.
class CGButtonState {
 public:
  using Pause = std::function<void(double seconds)>;

  static CGButtonState& shared();

  // The held press's flags (0 when none), after sleeping out the rest of 15 ms since the
  // press if needed. The lock is not held while sleeping.
  uint64_t held(Clock& clock, const Pause& pause);
  void pressed(uint64_t flags, double at);
  void cleared();

  uint64_t flags() const;
  std::optional<double> pressedAt() const;

  static constexpr double minimumPress = 0.015;

 private:
  mutable std::mutex lock_;
  uint64_t flags_ = 0;
  std::optional<double> pressedAt_;
};

}  // namespace kelo
