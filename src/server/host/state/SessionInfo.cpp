#include "server/host/state/SessionInfo.h"

#include "platform/Platform.h"

namespace kelo {

SessionInfo SessionInfo::current() {
  return from(platform::Platform::current()->session().current());
}

SessionInfo SessionInfo::from(const std::optional<platform::SessionRecord>& record) {
  if (!record) return {false};
  return {record->loginDone.value_or(true)};
}

}  // namespace kelo
