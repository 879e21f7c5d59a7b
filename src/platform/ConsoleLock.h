#pragma once

#include "platform/Subscription.h"

#include <functional>
#include <optional>

namespace kelo::platform {

// Whether the login window covers the user's session.
class ConsoleLock {
 public:
  virtual ~ConsoleLock() = default;
  // None when the desktop cannot tell.
  virtual std::optional<bool> locked() const = 0;
  // Calls `changed` (on a thread of the backend) whenever the lock state may have changed, so a
  // poller can look at once. The callback must not drop its own subscription.
  virtual Subscription onChange(std::function<void()> changed) = 0;
};

}  // namespace kelo::platform
