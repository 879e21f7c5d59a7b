#include "server/host/state/ScreenStateCore.h"

#include "platform/Platform.h"
#include "server/host/console/ConsoleWatcher.h"
#include "server/host/state/ScreenHost.h"
#include "server/host/state/SessionInfo.h"

namespace kelo {

ScreenStateInputs platformScreenStateInputs(const ConsoleWatcher* watcher) {
  auto platform = platform::Platform::current();
  ScreenStateInputs inputs;
  inputs.loggedIn = SessionInfo::from(platform->session().current()).loggedIn;
  inputs.screenRecording = platform->permissions().screenRecording();
  inputs.mainDisplay = platform->displays().mainDisplay();
  if (watcher) inputs.console = watcher->settled();
  return inputs;
}

ScreenStateCore::Capture ScreenStateCore::captureState(const ScreenStateInputs& inputs) {
  if (!inputs.loggedIn) {
    return {ScreenPhase::unavailable, ScreenStateReason::noSession,
            "no graphical login session for this user"};
  }
  if (inputs.screenRecording) return {ScreenPhase::ready, std::nullopt, std::nullopt};
  return {ScreenPhase::unavailable, ScreenStateReason::noPermission,
          "Screen Recording permission is not granted to " + ScreenHost::appName()};
}

bool ScreenStateCore::update(const ScreenStateInputs& inputs, int64_t nowMillis) {
  Capture computed = captureState(inputs);
  ScreenDisplayState state;
  state.display = inputs.mainDisplay;
  state.main = true;
  state.phase = computed.phase;
  state.reason = computed.reason;
  state.detail = computed.detail;
  bool samePhase = last && last->phase == state.phase && last->reason == state.reason;
  state.since = samePhase ? last->since : nowMillis;

  std::vector<ScreenDisplayState> newStates{state};
  bool changed = newStates != states || inputs.console != console;
  last = state;
  capture = state;
  states = std::move(newStates);
  console = inputs.console;
  return changed;
}

}  // namespace kelo
