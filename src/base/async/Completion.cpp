#include "base/async/Completion.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

namespace kelo {

std::function<void()> afterAll(size_t parts, std::function<void()> done) {
  if (parts == 0) {
    if (done) done();
    return [] {};
  }
  struct State {
    std::atomic<size_t> left;
    std::function<void()> done;
  };
  auto state = std::make_shared<State>();
  state->left = parts;
  state->done = std::move(done);
  return [state] {
    // A call beyond `parts` finds nothing left and does nothing.
    size_t left = state->left.load();
    while (left > 0 && !state->left.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 1 && state->done) std::exchange(state->done, nullptr)();
  };
}

std::function<void()> Goodbyes::begin() {
  {
    std::lock_guard guard(state_->lock);
    ++state_->running;
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  return [state = state_, ended] {
    if (ended->exchange(true)) return;
    std::vector<std::function<void()>> ready;
    {
      std::lock_guard guard(state->lock);
      if (--state->running == 0) ready.swap(state->waiting);
    }
    for (auto& done : ready) done();
  };
}

void Goodbyes::whenDone(std::function<void()> done) {
  if (!done) return;
  {
    std::lock_guard guard(state_->lock);
    if (state_->running > 0) {
      state_->waiting.push_back(std::move(done));
      return;
    }
  }
  done();
}

void DoneSignal::set() {
  std::lock_guard guard(lock_);
  done_ = true;
  changed_.notify_all();
}

bool DoneSignal::waitFor(double seconds) {
  std::unique_lock guard(lock_);
  return changed_.wait_for(guard, std::chrono::duration<double>(seconds), [this] { return done_; });
}

}  // namespace kelo
