#include "platform/virtual/session/VirtualPower.h"

namespace kelo::platform {

VirtualPower::VirtualPower(VirtualDisplays& displays) : displays_(displays) {}

bool VirtualPower::displayAsleep() const { return displays_.mainAsleep(); }

void VirtualPower::declareUserActivity(std::string_view reason) {
  {
    std::lock_guard lock(state_->mutex);
    state_->activity.emplace_back(reason);
  }
  displays_.wakeAll();
}

SleepAssertion VirtualPower::preventDisplaySleep(std::string_view) {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->held;
  }
  return SleepAssertion([state = state_] {
    std::lock_guard lock(state->mutex);
    --state->held;
  });
}

std::vector<std::string> VirtualPower::activity() const {
  std::lock_guard lock(state_->mutex);
  return state_->activity;
}

int VirtualPower::heldAssertions() const {
  std::lock_guard lock(state_->mutex);
  return state_->held;
}

}  // namespace kelo::platform
