#include "platform/virtual/session/VirtualSession.h"

namespace kelo::platform {

std::optional<SessionRecord> VirtualSession::current() const {
  std::lock_guard lock(mutex_);
  return record_;
}

void VirtualSession::setLoggedIn(bool loggedIn) {
  setRecord(loggedIn ? std::optional(SessionRecord{true}) : std::nullopt);
}

void VirtualSession::setRecord(std::optional<SessionRecord> record) {
  std::lock_guard lock(mutex_);
  record_ = record;
}

}  // namespace kelo::platform
