#pragma once

#include "platform/LoginSession.h"

#include <optional>

namespace kelo {

// Whether this user has a graphical login session at all.
struct SessionInfo {
  bool loggedIn = false;

  // Asks the platform afresh on every call.
  static SessionInfo current();
  // No session: not logged in. A session that says whether its login is done: that answer.
  // A session that does not say: logged in.
  static SessionInfo from(const std::optional<platform::SessionRecord>& record);
};

}  // namespace kelo
