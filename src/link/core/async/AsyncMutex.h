#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <utility>

#include "link/core/async/Waiters.h"

namespace kk_link::sync {

// A mutex for tasks: waiting for it suspends the task, not the thread. Waiters get the lock in
// arrival order; the lock is held by the returned guard.
class AsyncMutex {
 public:
  AsyncMutex() : waiters_(std::make_shared<detail::Waiters>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : mutex_(m) {}
    Guard(Guard&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        mutex_ = std::exchange(o.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (mutex_) std::exchange(mutex_, nullptr)->release();
    }
    bool owns_lock() const { return mutex_ != nullptr; }

   private:
    AsyncMutex* mutex_ = nullptr;
  };

  asio::awaitable<Guard> lock() {
    co_await waiters_->wait([this] { return !std::exchange(locked_, true); });
    co_return Guard(this);
  }

  // An empty guard when the mutex is held.
  Guard try_lock() {
    std::lock_guard lock(waiters_->mutex);
    return std::exchange(locked_, true) ? Guard() : Guard(this);
  }

 private:
  // The lock passes straight to the first waiter, so no late-comer can overtake it.
  void release() {
    std::unique_ptr<detail::Waiters::Waiter> w;
    {
      std::lock_guard lock(waiters_->mutex);
      w = waiters_->take_one();
      if (!w) locked_ = false;
    }
    if (w) w->complete({});
  }

  std::shared_ptr<detail::Waiters> waiters_;
  bool locked_ = false;
};

}  // namespace kk_link::sync
