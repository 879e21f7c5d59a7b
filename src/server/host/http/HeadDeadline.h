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
// never after end() or the destructor has returned. The timer is armed only once a read has to
// wait for more of the head: almost every head comes whole in its first read, and arming and
// dropping a timer for it would wake the timer thread twice per request.
class HeadDeadline {
 public:
  HeadDeadline(Clock& clock, double seconds, std::function<void()> cut);
  ~HeadDeadline();
  HeadDeadline(const HeadDeadline&) = delete;
  HeadDeadline& operator=(const HeadDeadline&) = delete;

  // The head's first byte came: the deadline runs from now. Later calls do nothing.
  void begin();
  // A read is about to wait for more of a begun head: arms the cut. Later calls do nothing.
  void awaitMore();
  // The head is whole. False when the deadline passed first (its input may be cut already).
  bool end();

 private:
  enum class Phase { idle, begun, armed, ended, expired };
  struct State {
    std::mutex lock;
    Phase phase = Phase::idle;
    std::function<void()> cut;
  };

  Clock& clock_;
  double seconds_;
  double deadline_ = 0;
  std::shared_ptr<State> state_;
  TimerId timer_ = 0;
};

}  // namespace kelo
