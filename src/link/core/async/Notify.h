#pragma once

#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/this_coro.hpp>
#include <memory>

#include "link/core/async/Waiters.h"

namespace kk_link::sync {

// Wakes one waiter; when nobody waits, the wake-up is kept as a single permit that the next
// wait consumes at once. Any thread may notify; a wait can be raced and cancelled.
class Notify {
 public:
  Notify() : waiters_(std::make_shared<detail::Waiters>()) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one() {
    std::unique_ptr<detail::Waiters::Waiter> w;
    {
      std::lock_guard lock(waiters_->mutex);
      w = waiters_->take_one();
      if (!w) permit_ = true;
    }
    if (w) w->complete({});
  }

  asio::awaitable<void> notified() {
    co_await waiters_->wait([this] { return std::exchange(permit_, false); });
    // Woken after the race this wait belongs to was already lost (another branch finished
    // first and the cancellation came too late to take the wait back): the winner's caller
    // never sees this wake-up, so it is handed on instead of being lost.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) notify_one();
  }

  // True when a permit was waiting (it is consumed).
  bool try_take() {
    std::lock_guard lock(waiters_->mutex);
    return std::exchange(permit_, false);
  }

 private:
  std::shared_ptr<detail::Waiters> waiters_;
  bool permit_ = false;
};

}  // namespace kk_link::sync
