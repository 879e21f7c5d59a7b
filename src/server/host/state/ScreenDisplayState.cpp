#include "server/host/state/ScreenDisplayState.h"

namespace kelo {

const char* screenPhaseName(ScreenPhase phase) {
  switch (phase) {
    case ScreenPhase::connecting: return "connecting";
    case ScreenPhase::reconnecting: return "reconnecting";
    case ScreenPhase::ready: return "ready";
    case ScreenPhase::unavailable: return "unavailable";
  }
  return "unavailable";
}

const char* screenStateReasonName(ScreenStateReason reason) {
  switch (reason) {
    case ScreenStateReason::starting: return "starting";
    case ScreenStateReason::noSession: return "no-session";
    case ScreenStateReason::noPermission: return "no-permission";
  }
  return "starting";
}

Json ScreenDisplayState::json() const {
  Json out = {{"display", display}, {"phase", screenPhaseName(phase)}, {"since", since}};
  if (main) out["main"] = true;
  if (reason) out["reason"] = screenStateReasonName(*reason);
  if (detail) out["detail"] = *detail;
  return out;
}

}  // namespace kelo
