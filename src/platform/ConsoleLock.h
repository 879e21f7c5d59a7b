#pragma once

#include "platform/Subscription.h"

#include <cstdint>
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

  // What locking and unlocking need. A desktop without a console of its own (a remote X
  // session) keeps these defaults: not on the console, nothing to lock with.

  // The account's failed logins so far, as the login window counts them.
  struct FailedLogins {
    int64_t count = 0;
    double timestamp = 0;
    bool operator==(const FailedLogins&) const = default;
  };

  // Whether this session is the one shown on the console.
  virtual bool onConsole() const { return false; }
  // None when the count cannot be read.
  virtual std::optional<FailedLogins> failedLogins() const { return std::nullopt; }
  // Asks the desktop to lock at once; false when it has no way to.
  virtual bool lockImmediately() { return false; }
};

}  // namespace kelo::platform
