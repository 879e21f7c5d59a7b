#pragma once

#include "base/text/Json.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kelo {

// "connecting" and "reconnecting" have no producer in the service; they stay in the
// vocabulary that clients know.
enum class ScreenPhase { connecting, reconnecting, ready, unavailable };
// "starting" has no producer either.
enum class ScreenStateReason { starting, noSession, noPermission };

const char* screenPhaseName(ScreenPhase phase);
const char* screenStateReasonName(ScreenStateReason reason);

// Whether one display can be captured now, and if not, why.
struct ScreenDisplayState {
  uint32_t display = 0;
  bool main = false;
  ScreenPhase phase = ScreenPhase::ready;
  std::optional<ScreenStateReason> reason;
  int64_t since = 0;  // when the phase and reason began, ms since 1970
  std::optional<std::string> detail;

  bool operator==(const ScreenDisplayState&) const = default;

  // {"display", "phase", "since"} plus "main": true only when main, "reason" and "detail" only
  // when set.
  Json json() const;
};

}  // namespace kelo
