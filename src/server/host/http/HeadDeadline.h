#pragma once

#include "base/async/Clock.h"

#include <functional>
#include <memory>
#include <mutex>

namespace kelo {

// A limit on the time a whole request head may take from its first byte, on top of the
// per-receive time-out, which a client sending a byte every few seconds never reaches. When
// it passes before the head is whole, `cut` ends the connection's input, so that the waiting
// read comes back empty as a timed-out one does. `cut` runs on the clock's timer thread, and
// never after end() or the destructor has returned.
class HeadDeadline {
 public:
  HeadDeadline(Clock& clock, double seconds, std::function<void()> cut);
  ~HeadDeadline();
  HeadDeadline(const HeadDeadline&) = delete;
  HeadDeadline& operator=(const HeadDeadline&) = delete;

  // The head's first byte came: the deadline runs from now. Later calls do nothing.
  void begin();
  // The head is whole. False when the deadline passed first (its input may be cut already).
  bool end();

 private:
  enum class Phase { idle, armed, ended, expired };
  struct State {
    std::mutex lock;
    Phase phase = Phase::idle;
    std::function<void()> cut;
  };

  Clock& clock_;
  double seconds_;
  std::shared_ptr<State> state_;
  TimerId timer_ = 0;
};

}  // namespace kelo
