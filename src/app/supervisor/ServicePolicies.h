#pragma once

#include <cstdint>
#include <optional>

namespace kelo {

// How long to wait before starting the service again after it ended on its own.
struct RestartPolicy {
  // The service's "start me again" exit status.
  static constexpr int32_t restartExitCode = 75;
  static constexpr double minUptimeForRestartExit = 2;
  static constexpr double stableAfter = 60;
  static constexpr double firstDelay = 1;
  static constexpr double maxDelay = 60;

  int failures = 0;

  // `exitCode` is absent when a signal ended the child. 1, 2, 4 … 60 s after quick failures;
  // 0 for a deliberate restart status after a real run.
  double delay(std::optional<int32_t> exitCode, double uptime);
  // The back-off alone, as used after a failed launch.
  double backOff();
  void reset() { failures = 0; }

  bool operator==(const RestartPolicy&) const = default;
};

// A new Screen Recording grant shows only in a new process, so a service that lacks it is
// restarted now and then: 15, 30, 60 … 300 s after each start, never while someone is busy.
struct GrantRefresh {
  static constexpr double firstInterval = 15;
  static constexpr double maxInterval = 300;

  double interval = firstInterval;

  bool shouldRestart(bool screenRecording, double uptime, bool busy);
  void userActed() { interval = firstInterval; }

  bool operator==(const GrantRefresh&) const = default;
};

// An update installs only after 120 s without anyone busy.
struct UpdateInstallGate {
  static constexpr double quietFor = 120;

  std::optional<double> quietSince;

  bool shouldInstall(bool busy, double now);

  bool operator==(const UpdateInstallGate&) const = default;
};

}  // namespace kelo
