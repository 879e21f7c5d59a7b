#pragma once

#include "base/async/Clock.h"
#include "base/async/SerialQueue.h"
#include "base/async/Timer.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kelo {

// The left buttons held by remote input, one per display, released when their client falls
// silent for 10 s, when the last video stream closes, or when control changes hands.
// Activity and expiry use the monotonic clock, so a step of the wall clock neither releases
// nor keeps a held button.
class PointerHolds {
 public:
  using Release = std::function<void(double x, double y)>;

  struct Hold {
    std::string route;
    double x = 0, y = 0;
    double lastActivity = 0;
    Release release;
  };

  static constexpr double timeout = 10;
  static constexpr double checkPeriod = 0.5;
  static constexpr double checkLeeway = 0.05;

  explicit PointerHolds(Clock& clock);
  ~PointerHolds();
  PointerHolds(const PointerHolds&) = delete;
  PointerHolds& operator=(const PointerHolds&) = delete;

  // The process's registry, on the real clock.
  static PointerHolds& shared();

  // A new hold replaces the display's earlier one without releasing it.
  void pressed(uint32_t display, std::string route, double x, double y, Release release);
  // The "up" that lifted the button already released it: the hold is only dropped.
  void lifted(uint32_t display);
  void moved(uint32_t display, double x, double y);
  // Releases the holds idle for the time-out; returns their displays, ascending.
  std::vector<uint32_t> expire();
  std::vector<uint32_t> releaseAll(const std::string& reason);
  void streamOpened();
  void streamClosed();
  // A stream counted open for the scope's life.
  struct OpenStream {
    PointerHolds& holds;
    explicit OpenStream(PointerHolds& h) : holds(h) { holds.streamOpened(); }
    ~OpenStream() { holds.streamClosed(); }
    OpenStream(const OpenStream&) = delete;
    OpenStream& operator=(const OpenStream&) = delete;
  };

  size_t count() const;
  int openStreams() const;
  bool timerRunning() const;

 private:
  void startTimerLocked();
  // Hands the timer out so it is cancelled after the lock is released: cancelling waits for
  // a running expiry, which needs the lock.
  Timer stopTimerIfIdleLocked();

  Clock& clock_;
  SerialQueue queue_;
  mutable std::mutex lock_;
  std::map<uint32_t, Hold> holds_;
  int openStreams_ = 0;
  Timer timer_;
};

}  // namespace kelo
