#pragma once

#include "server/host/console/ConsoleState.h"
#include "server/host/state/ScreenDisplayState.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kelo {

class ConsoleWatcher;

// What the screen state is computed from.
struct ScreenStateInputs {
  bool loggedIn = false;
  bool screenRecording = false;
  uint32_t mainDisplay = 0;
  std::optional<ConsoleState> console;  // none while the lock state is not known yet

  bool operator==(const ScreenStateInputs&) const = default;
};

using ScreenStateInputsProvider = std::function<ScreenStateInputs()>;

// Inputs read from the platform, with the console state settled by `watcher` (none without one).
ScreenStateInputs platformScreenStateInputs(const ConsoleWatcher* watcher);

// The pure part of the screen-state computation.
struct ScreenStateCore {
  struct Capture {
    ScreenPhase phase;
    std::optional<ScreenStateReason> reason;
    std::optional<std::string> detail;
  };
  static Capture captureState(const ScreenStateInputs& inputs);

  // Recomputes from `inputs` at `nowMillis` (ms since 1970); true when the states or the
  // console state changed.
  bool update(const ScreenStateInputs& inputs, int64_t nowMillis);

  std::vector<ScreenDisplayState> states;
  ScreenDisplayState capture;
  std::optional<ConsoleState> console;
  std::optional<ScreenDisplayState> last;
};

}  // namespace kelo
