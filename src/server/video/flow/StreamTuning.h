#pragma once

#include "base/system/Environment.h"

#include <optional>

namespace kelo {

// The constants of flow control and of the stream loop. Bitrates ending in Kbps are kbit/s,
// times are seconds.
struct StreamTuning {
  int videoWindow = 4;
  int maxVideoWindow = 24;
  double windowRTTPercentile = 0.9;
  double probeAfter = 1.0;
  double disableAfter = 3.0;
  double reenableWithin = 1.0;
  int maxReenables = 5;
  double keyMinInterval = 0.5;
  int maxTracked = 64;
  double minRTTWindow = 10.0;
  double srttGain = 0.125;
  double qdWindow = 1.0;
  int qdMinSamples = 3;
  double congestedDelay = 0.05;
  double congestedHold = 0.5;
  double cleanDelay = 0.025;
  double increaseInterval = 0.5;
  double climbHold = 2.0;
  double ceilingHold = 30.0;
  double ceilingFactor = 0.9;
  double cellularCeilingHold = 120.0;
  double cellularIncreaseFactor = 1.05;
  double cellularClimbEvery = 2.0;
  double climbUtilization = 0.8;
  double utilizationWindow = 2.0;
  double decreaseFactor = 0.85;
  double increaseFactor = 1.1;
  double recoverFactor = 1.25;
  double keyGrace = 1.5;
  int startKbps = 3500;
  int minKbps = 300;
  int maxKbps = 20000;
  std::optional<int> cellularMaxKbps;
  int constrainedMaxKbps = 2500;
  double holdBelowUtilization = 0.5;
  std::optional<int> requestMaxKbps;
  double resolutionUpHold = 6.0;
  int maxFPS = 60;
  double keepalive = 5.0;
  double refineIdle = 0.3;
  double refineEvery = 0.1;
  int videoRefines = 20;
  int refineSmallInARow = 2;
  int refineMinBitrate = 4'000'000;
  double cursorMinInterval = 1.0 / 120.0;
  int maxEncodeFailures = 3;
  double idleCheck = 0.25;

  // The table above (`default` is a keyword here).
  static const StreamTuning& defaults();
  // The process-wide tuning: fromEnvironment of the process environment, read once.
  static const StreamTuning& current();
  // Only KELO_VIDEO_MAX_KBPS is read; the limits are then made consistent.
  static StreamTuning fromEnvironment(const Environment& environment);
};

}  // namespace kelo
