#include "server/host/console/ConsoleChangeDetector.h"

namespace kelo {

std::optional<ConsoleChangeDetector::Change> ConsoleChangeDetector::step(ConsoleState reading,
                                                                         double now) {
  if (!settled) {
    settled = reading;
    return std::nullopt;
  }
  if (reading == *settled) {
    pending.reset();
    return std::nullopt;
  }
  if (!pending || *pending != reading) {
    pending = reading;
    pendingSince = now;
    return std::nullopt;
  }
  if (now - pendingSince >= settleSeconds) {
    Change change{*settled, reading};
    settled = reading;
    pending.reset();
    return change;
  }
  return std::nullopt;
}

}  // namespace kelo
