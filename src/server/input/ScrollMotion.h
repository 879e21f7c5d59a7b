#pragma once

#include "platform/InputSink.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelo {

// The motion model of smooth scrolling: spreads each request's distance over a short pacing
// window, carries gesture phases and runs momentum after a fast lift. No clock and no
// posting: every operation takes the time (uptime seconds) and returns or stores the events.
struct ScrollMotion {
  enum class Phase { began, changed, ended };

  struct Vec {
    double x = 0, y = 0;
    bool isZero() const { return x == 0 && y == 0; }
    double length() const;
  };

  struct Emit {
    int64_t dx = 0, dy = 0;
    platform::ScrollPhase scrollPhase = platform::ScrollPhase::none;
    platform::MomentumPhase momentumPhase = platform::MomentumPhase::none;
    std::optional<platform::GlobalPoint> point;
    uint64_t flags = 0;
  };

  struct Pixels {
    int64_t x = 0, y = 0;
  };

  // One closed gesture, for the log.
  struct Summary {
    int requests = 0;
    std::optional<double> meanInterval;
    Pixels px;
    double duration = 0;
    bool timedOut = false;
    bool interrupted = false;
    std::optional<double> liftSpeed;
    std::optional<double> momentumV0;
    Pixels momentumPx;
    double momentumDuration = 0;
    bool momentumInterrupted = false;

    std::string description() const;
  };

  struct Gesture {
    bool beganSent = false;
    std::optional<Vec> ending;
    double lastRequest = 0;
  };

  struct Momentum {
    Vec v;
    bool begun = false;
    Vec carry;
  };

  struct Stats {
    Summary summary;
    double first = 0;
    double lastPaced = 0;
    int paced = 0;
    double momentumStart = 0;
  };

  static constexpr double tickPeriod = 1.0 / 120;
  static constexpr double defaultWindow = 0.03;
  static constexpr double maxWindow = 0.14;
  static constexpr double forgetGap = 0.5;
  static constexpr double gestureTimeout = 3;
  static constexpr double maxLiftSpeed = 8000;
  static constexpr double momentumStartSpeed = 120;
  static constexpr double decayPerMs = 0.998;
  static constexpr double decayRate = 2.0020026706730794;  // -1000 ln 0.998
  static constexpr double momentumStopSpeed = 20;

  Vec remaining;
  Vec carry;
  double deadline = 0;
  std::optional<double> lastTick;
  std::optional<double> lastArrival;
  std::optional<double> interval;
  std::optional<platform::GlobalPoint> point;
  uint64_t flags = 0;
  std::optional<Gesture> gesture;
  std::optional<Momentum> momentum;
  std::optional<Stats> stats;
  std::vector<Emit> pending;
  std::vector<Summary> finished;

  // Feeds one request (the model's part of a submission; NaN or infinite distances count 0).
  void request(double dx, double dy, std::optional<Phase> phase, std::optional<double> vx,
               std::optional<double> vy, std::optional<platform::GlobalPoint> at, uint64_t flags,
               double now);
  std::vector<Emit> tick(double now);
  void interrupt(double now);
  // When the next tick is due; none while idle.
  std::optional<double> nextWake(double now) const;
  void pace(Vec delta, double now);
  void closeGesture(double now, std::optional<Vec> lift);
  void endMomentum(double now, bool interrupted);
  Pixels takeCarry();
  std::vector<Summary> takeFinished();

 private:
  void updateInterval(double now);
};

}  // namespace kelo
