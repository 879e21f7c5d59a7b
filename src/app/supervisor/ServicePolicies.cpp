#include "app/supervisor/ServicePolicies.h"

#include <algorithm>
#include <cmath>

namespace kelo {

double RestartPolicy::backOff() {
  double seconds = std::min(firstDelay * std::pow(2.0, failures), maxDelay);
  failures += 1;
  return seconds;
}

double RestartPolicy::delay(std::optional<int32_t> exitCode, double uptime) {
  if (uptime >= stableAfter) failures = 0;
  if (uptime >= minUptimeForRestartExit && exitCode == restartExitCode) return 0;
  return backOff();
}

bool GrantRefresh::shouldRestart(bool screenRecording, double uptime, bool busy) {
  if (screenRecording) {
    interval = firstInterval;
    return false;
  }
  if (busy) return false;
  if (uptime >= interval) {
    interval = std::min(2 * interval, maxInterval);
    return true;
  }
  return false;
}

bool UpdateInstallGate::shouldInstall(bool busy, double now) {
  if (busy) {
    quietSince.reset();
    return false;
  }
  if (!quietSince) quietSince = now;
  return now - *quietSince >= quietFor;
}

}  // namespace kelo
