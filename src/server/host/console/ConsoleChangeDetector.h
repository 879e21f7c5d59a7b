#pragma once

#include "server/host/console/ConsoleState.h"

#include <optional>
#include <utility>

namespace kelo {

// The console watcher's debounce: a new lock state counts only once it has been read without
// interruption for `settleSeconds`. Pure: readings and their times come in as arguments.
struct ConsoleChangeDetector {
  // With polls every 0.5 s, four readings in a row.
  static constexpr double settleSeconds = 1.5;

  using Change = std::pair<ConsoleState, ConsoleState>;  // (from, to)

  // Feeds one reading taken at `now` (clock seconds); answers the accepted change, if any.
  // The very first reading becomes the settled state without being reported.
  std::optional<Change> step(ConsoleState reading, double now);

  std::optional<ConsoleState> settled;
  std::optional<ConsoleState> pending;
  double pendingSince = 0;
};

}  // namespace kelo
