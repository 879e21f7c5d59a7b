#pragma once

#include "platform/ConsoleLock.h"

#include <map>
#include <mutex>

namespace kelo::platform {

class VirtualConsole final : public ConsoleLock {
 public:
  explicit VirtualConsole(std::optional<bool> locked = false) : locked_(locked) {}

  std::optional<bool> locked() const override;
  Subscription onChange(std::function<void()> changed) override;

  // Notifies the subscribers on the calling thread when the state changed.
  void setLocked(std::optional<bool> locked);

 private:
  mutable std::mutex mutex_;
  std::optional<bool> locked_;
  // Held while subscribers run, so that dropping a subscription waits for a running callback.
  std::mutex notifyMutex_;
  std::map<uint64_t, std::function<void()>> subscribers_;  // guarded by notifyMutex_
  uint64_t nextId_ = 1;                                    // guarded by notifyMutex_
};

}  // namespace kelo::platform
