#pragma once

#include <optional>

namespace kelo::platform {

// What the desktop reports about this user's graphical login session.
struct SessionRecord {
  // Whether the login has completed; none when the desktop does not say.
  std::optional<bool> loginDone;
};

class LoginSession {
 public:
  virtual ~LoginSession() = default;
  // This user's graphical session, or none when the user has none. Asked afresh on every call.
  virtual std::optional<SessionRecord> current() const = 0;
};

}  // namespace kelo::platform
