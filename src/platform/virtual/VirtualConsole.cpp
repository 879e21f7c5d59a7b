#include "platform/virtual/VirtualConsole.h"

namespace kelo::platform {

std::optional<bool> VirtualConsole::locked() const {
  std::lock_guard lock(mutex_);
  return locked_;
}

Subscription VirtualConsole::onChange(std::function<void()> changed) {
  std::lock_guard lock(notifyMutex_);
  uint64_t id = nextId_++;
  subscribers_.emplace(id, std::move(changed));
  return Subscription([this, id] {
    std::lock_guard lock(notifyMutex_);
    subscribers_.erase(id);
  });
}

void VirtualConsole::setLocked(std::optional<bool> locked) {
  {
    std::lock_guard lock(mutex_);
    if (locked_ == locked) return;
    locked_ = locked;
  }
  std::lock_guard lock(notifyMutex_);
  for (auto& [id, changed] : subscribers_) changed();
}

}  // namespace kelo::platform
