#include "server/input/CGButtonState.h"

namespace kelo {

CGButtonState& CGButtonState::shared() {
  static CGButtonState state;
  return state;
}

uint64_t CGButtonState::held(Clock& clock, const Pause& pause) {
  uint64_t flags;
  std::optional<double> at;
  {
    std::lock_guard lock(lock_);
    flags = flags_;
    at = pressedAt_;
  }
  if (at) {
    double left = *at + minimumPress - clock.now();
    if (left > 0) pause(left);
  }
  return flags;
}

void CGButtonState::pressed(uint64_t flags, double at) {
  std::lock_guard lock(lock_);
  flags_ = flags;
  pressedAt_ = at;
}

void CGButtonState::cleared() {
  std::lock_guard lock(lock_);
  flags_ = 0;
  pressedAt_.reset();
}

uint64_t CGButtonState::flags() const {
  std::lock_guard lock(lock_);
  return flags_;
}

std::optional<double> CGButtonState::pressedAt() const {
  std::lock_guard lock(lock_);
  return pressedAt_;
}

}  // namespace kelo
