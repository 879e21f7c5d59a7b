#pragma once

#include "platform/LoginSession.h"

#include <mutex>

namespace kelo::platform {

class VirtualSession final : public LoginSession {
 public:
  explicit VirtualSession(bool loggedIn = true) { setLoggedIn(loggedIn); }

  std::optional<SessionRecord> current() const override;

  // Logged in: a session whose login is done; logged out: no session at all.
  void setLoggedIn(bool loggedIn);
  // The exact record the desktop reports (none: no session).
  void setRecord(std::optional<SessionRecord> record);

 private:
  mutable std::mutex mutex_;
  std::optional<SessionRecord> record_;
};

}  // namespace kelo::platform
