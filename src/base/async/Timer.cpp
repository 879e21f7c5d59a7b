#include "base/async/Timer.h"

#include <cmath>
#include <mutex>

namespace kelo {

struct Timer::State : std::enable_shared_from_this<Timer::State> {
  Clock* clock = nullptr;
  SerialQueue* queue = nullptr;
  std::function<void()> handler;
  double interval = 0;  // 0: one shot
  std::mutex mutex;
  TimerId scheduled = 0;
  double deadline = 0;
  bool cancelled = false;
  bool fired = false;
  int onTheirWay = 0;  // runs handed to the queue that have not finished

  void arm(double at) {
    deadline = at;
    std::weak_ptr<State> weak = weak_from_this();
    scheduled = clock->schedule(at, [weak] {
      if (auto self = weak.lock()) self->fire();
    });
  }

  void fire() {
    {
      std::lock_guard lock(mutex);
      if (cancelled) return;
      if (interval > 0) {
        double next = deadline + interval;
        double now = clock->now();
        if (next <= now) next += interval * std::floor((now - next) / interval + 1);
        arm(next);
      } else {
        fired = true;
      }
      ++onTheirWay;
    }
    auto self = shared_from_this();
    auto run = [self] {
      bool cancelled;
      {
        std::lock_guard lock(self->mutex);
        cancelled = self->cancelled;
      }
      if (!cancelled) self->handler();
      std::lock_guard lock(self->mutex);
      --self->onTheirWay;
    };
    // On the manual clock the handler runs before advance() returns, so tests see its effect.
    if (clock->isManual()) {
      queue->sync(run);
    } else {
      queue->async(run);
    }
  }
};

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

Timer Timer::once(Clock& clock, SerialQueue& queue, double deadline,
                  std::function<void()> handler) {
  auto state = std::make_shared<State>();
  state->clock = &clock;
  state->queue = &queue;
  state->handler = std::move(handler);
  std::lock_guard lock(state->mutex);
  state->arm(deadline);
  return Timer(state);
}

Timer Timer::repeating(Clock& clock, SerialQueue& queue, double start, double interval,
                       double /*leeway*/, std::function<void()> handler) {
  auto state = std::make_shared<State>();
  state->clock = &clock;
  state->queue = &queue;
  state->handler = std::move(handler);
  state->interval = interval > 0 ? interval : 1e-3;
  std::lock_guard lock(state->mutex);
  state->arm(start);
  return Timer(state);
}

void Timer::cancel() { cancel(false); }

void Timer::cancelOwn() { cancel(true); }

void Timer::cancel(bool ownRunOnly) {
  if (!state_) return;
  auto state = std::move(state_);
  bool running;
  {
    std::lock_guard lock(state->mutex);
    if (state->cancelled) return;
    state->cancelled = true;
    state->clock->cancel(state->scheduled);
    running = state->onTheirWay > 0;
  }
  // A run already handed to the queue sees `cancelled` or is running the handler: wait for it
  // to finish, and for whatever the queue took before it. Callers count on that last part
  // (a stop that cancels its timer finds the work queued before it done), so only
  // cancelOwn() skips the round trip when no run of this timer is on its way.
  if (ownRunOnly && !running) return;
  if (!state->queue->isCurrent()) state->queue->sync([] {});
}

bool Timer::active() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return !state_->cancelled && !state_->fired;
}

}  // namespace kelo
