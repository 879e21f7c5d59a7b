#pragma once

#include <algorithm>
#include <asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "link/core/async/Notify.h"

namespace kk_link::sync {

// A watched value: the owner sets it, any number of receivers read the latest value and wait
// for changes. Receivers see every change that happened after they last looked, collapsed into
// one wake-up.
template <class T>
class Watch {
  struct State {
    std::mutex mutex;
    T value;
    uint64_t version = 0;
    bool closed = false;
    std::vector<std::weak_ptr<Notify>> waiters;

    void wakeLocked() {
      std::erase_if(waiters, [](const std::weak_ptr<Notify>& w) { return w.expired(); });
      for (auto& w : waiters)
        if (auto n = w.lock()) n->notify_one();
    }
  };

 public:
  explicit Watch(T initial = T{}) : state_(std::make_shared<State>()) { state_->value = std::move(initial); }

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)), notify_(std::make_shared<Notify>()) {
      std::lock_guard lock(state_->mutex);
      seen_ = state_->version;
      state_->waiters.push_back(notify_);
    }
    T borrow() const {
      std::lock_guard lock(state_->mutex);
      return state_->value;
    }
    // Waits until the value changed since this receiver last looked; false once the watch
    // is closed and no unseen change is left.
    asio::awaitable<bool> changed() {
      for (;;) {
        {
          std::lock_guard lock(state_->mutex);
          if (state_->version != seen_) {
            seen_ = state_->version;
            co_return true;
          }
          if (state_->closed) co_return false;
        }
        co_await notify_->notified();
      }
    }
    // Waits until `pred(value)` holds and returns that value; nullopt when the watch closes first.
    template <class Pred>
    asio::awaitable<std::optional<T>> wait_for(Pred pred) {
      for (;;) {
        {
          std::lock_guard lock(state_->mutex);
          seen_ = state_->version;
          if (pred(state_->value)) co_return state_->value;
          if (state_->closed) co_return std::nullopt;
        }
        co_await notify_->notified();
      }
    }

   private:
    std::shared_ptr<State> state_;
    std::shared_ptr<Notify> notify_;
    uint64_t seen_ = 0;
  };

  Receiver subscribe() const { return Receiver(state_); }

  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  void set(T value) {
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    state_->wakeLocked();
  }
  // Changes the value in place; no wake-up when `f` returns false.
  template <class F>
  void modify(F f) {
    std::lock_guard lock(state_->mutex);
    if (f(state_->value)) {
      ++state_->version;
      state_->wakeLocked();
    }
  }
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->wakeLocked();
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kk_link::sync
