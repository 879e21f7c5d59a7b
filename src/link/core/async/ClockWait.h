#pragma once

#include <asio/awaitable.hpp>

#include "base/async/Clock.h"

namespace kk_link::runtime {

// The clock that session deadlines and media clocks read. The real clock unless a test
// installs its own; ngtcp2's loss and idle timers never use it.
kelo::Clock& clock();
// nullptr restores the real clock. The clock must outlive every task that reads it.
void set_clock(kelo::Clock* clock);

// Suspends the task until `clock().now()` reaches `deadline` (uptime seconds). Cancellable, so
// it can be raced against other waits.
asio::awaitable<void> sleep_until(double deadline);
asio::awaitable<void> sleep_for(double seconds);
// The same on a given clock: a session keeps the clock it started with.
asio::awaitable<void> sleep_until(kelo::Clock& clock, double deadline);
asio::awaitable<void> sleep_for(kelo::Clock& clock, double seconds);

}  // namespace kk_link::runtime
