#pragma once

#include "base/async/Clock.h"
#include "base/async/SerialQueue.h"
#include "base/async/Timer.h"

#include <functional>

namespace kelo {

// Precise one-shot timers and a precise sleep for the video path. Every handler runs on the
// one serial queue "kelo-strict-timer", so handlers must only signal or broadcast.
namespace StrictTiming {

SerialQueue& queue();

// Fires once at `at` (uptime seconds of `clock`; a past time fires at once). Keep the Timer
// for as long as the timer should stay armed.
Timer strictTimer(Clock& clock, double at, std::function<void()> handler);
Timer strictTimer(double at, std::function<void()> handler);

// Blocks for `seconds`; 0, negative, infinite or NaN return at once without a timer.
void sleep(Clock& clock, double seconds);
void sleep(double seconds);

}  // namespace StrictTiming

}  // namespace kelo
