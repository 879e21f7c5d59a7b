#include "platform/virtual/input/VirtualEscapeKeyTap.h"

#include <unistd.h>

namespace kelo::platform {

bool VirtualEscapeKeyTap::install(Handler handler) {
  if (!permissions_.accessibility()) return false;
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
  return true;
}

void VirtualEscapeKeyTap::remove() {
  std::lock_guard delivery(delivery_);
  std::lock_guard lock(mutex_);
  handler_ = nullptr;
}

bool VirtualEscapeKeyTap::installed() const {
  std::lock_guard lock(mutex_);
  return handler_ != nullptr;
}

bool VirtualEscapeKeyTap::offer(const TappedKey& key) {
  bool swallowed = false;
  {
    std::lock_guard delivery(delivery_);
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      handler = handler_;
    }
    swallowed = handler && handler(key) == TapVerdict::swallow;
  }
  if (!swallowed) {
    std::lock_guard lock(mutex_);
    delivered_.push_back(key);
  }
  return swallowed;
}

bool VirtualEscapeKeyTap::pressLocal(uint16_t keyCode, uint64_t flags) {
  return !offer(TappedKey{keyCode, flags, 0});
}

bool VirtualEscapeKeyTap::posted(const KeyEvent& event) {
  // The tap sees key-downs only; a release goes on to the application.
  if (!event.down) return false;
  return offer(TappedKey{event.keyCode, event.flags, static_cast<int64_t>(::getpid())});
}

std::vector<TappedKey> VirtualEscapeKeyTap::delivered() const {
  std::lock_guard lock(mutex_);
  return delivered_;
}

}  // namespace kelo::platform
