#include "link/core/async/ClockWait.h"

#include <atomic>
#include <memory>

#include "link/core/async/Notify.h"

namespace kk_link::runtime {

namespace {
std::atomic<kelo::Clock*> installed{nullptr};

// Cancels the clock's call when the wait is abandoned (a lost race).
struct ScheduledCall {
  kelo::Clock& clock;
  kelo::TimerId id;
  ~ScheduledCall() { clock.cancel(id); }
};
}  // namespace

kelo::Clock& clock() {
  kelo::Clock* c = installed.load(std::memory_order_acquire);
  return c ? *c : kelo::Clock::real();
}

void set_clock(kelo::Clock* c) { installed.store(c, std::memory_order_release); }

asio::awaitable<void> sleep_until(double deadline) { co_await sleep_until(clock(), deadline); }

asio::awaitable<void> sleep_for(kelo::Clock& c, double seconds) { co_await sleep_until(c, c.now() + seconds); }

asio::awaitable<void> sleep_until(kelo::Clock& c, double deadline) {
  auto fired = std::make_shared<sync::Notify>();
  ScheduledCall call{c, c.schedule(deadline, [fired] { fired->notify_one(); })};
  co_await fired->notified();
}

asio::awaitable<void> sleep_for(double seconds) { co_await sleep_until(clock().now() + seconds); }

}  // namespace kk_link::runtime
