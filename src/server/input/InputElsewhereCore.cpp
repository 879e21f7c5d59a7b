#include "server/input/InputElsewhereCore.h"

#include <cstdlib>

namespace kelo {

using platform::LocalInputEvent;

InputOrigin InputElsewhereCore::originOf(int64_t pid) {
  if (pid >= 1 && pid <= 2147483647) return InputOrigin::process(static_cast<int32_t>(pid));
  return InputOrigin::hardware();
}

std::optional<InputSighting> InputElsewhereCore::see(const LocalInputEvent& event, int64_t now) {
  if (!counts(event.type)) return std::nullopt;
  if (event.sourcePid == me_) return std::nullopt;  // posted by this service
  InputSighting sighting{now, originOf(event.sourcePid)};
  std::lock_guard lock(core_);
  latest_ = sighting;
  if (lastReported_ && now - *lastReported_ >= 0 && now - *lastReported_ <= reportGap) {
    return std::nullopt;
  }
  lastReported_ = now;
  return sighting;
}

std::optional<InputElsewhereCore::Refusal> InputElsewhereCore::refusal(std::string_view type,
                                                                       int64_t now) {
  if (type == "up") return std::nullopt;  // letting a button go is always allowed
  std::optional<InputSighting> seen = latest();
  if (!seen) return std::nullopt;
  if (std::llabs(now - seen->at) > yieldWindow) return std::nullopt;
  bool first;
  {
    std::lock_guard lock(yieldLogLock_);
    first = !yieldLog_ || seen->at - *yieldLog_ > yieldWindow;
    yieldLog_ = seen->at;
  }
  return Refusal{*seen, first};
}

std::optional<InputSighting> InputElsewhereCore::latest() const {
  std::lock_guard lock(core_);
  return latest_;
}

}  // namespace kelo
