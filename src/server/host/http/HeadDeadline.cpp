#include "server/host/http/HeadDeadline.h"

#include <utility>

namespace kelo {

HeadDeadline::HeadDeadline(Clock& clock, double seconds, std::function<void()> cut)
    : clock_(clock), seconds_(seconds), state_(std::make_shared<State>()) {
  state_->cut = std::move(cut);
}

HeadDeadline::~HeadDeadline() { end(); }

void HeadDeadline::begin() {
  std::lock_guard guard(state_->lock);
  if (state_->phase != Phase::idle) return;
  state_->phase = Phase::begun;
  deadline_ = clock_.now() + seconds_;
}

void HeadDeadline::awaitMore() {
  {
    std::lock_guard guard(state_->lock);
    if (state_->phase != Phase::begun) return;
    state_->phase = Phase::armed;
  }
  timer_ = clock_.schedule(deadline_, [state = state_] {
    // Under the lock, so that end() returning means no cut is running or will run.
    std::lock_guard guard(state->lock);
    if (state->phase != Phase::armed) return;
    state->phase = Phase::expired;
    state->cut();
  });
}

bool HeadDeadline::end() {
  {
    std::lock_guard guard(state_->lock);
    if (state_->phase == Phase::expired) return false;
    state_->phase = Phase::ended;
  }
  if (timer_) clock_.cancel(std::exchange(timer_, 0));
  return true;
}

}  // namespace kelo
