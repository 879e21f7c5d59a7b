#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "link/core/async/Waiters.h"

namespace kk_link::sync {

// One value, set once by any thread; every waiter (before or after the set) gets a copy.
template <class T>
class OneShot {
 public:
  OneShot() : waiters_(std::make_shared<detail::Waiters>()) {}
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  // False when a value was set before (the new one is dropped).
  bool set(T value) {
    std::vector<std::unique_ptr<detail::Waiters::Waiter>> ws;
    {
      std::lock_guard lock(waiters_->mutex);
      if (value_) return false;
      value_ = std::move(value);
      ws = waiters_->take_all();
    }
    for (auto& w : ws) w->complete({});
    return true;
  }
  bool is_set() const {
    std::lock_guard lock(waiters_->mutex);
    return value_.has_value();
  }
  std::optional<T> peek() const {
    std::lock_guard lock(waiters_->mutex);
    return value_;
  }

  asio::awaitable<T> wait() {
    co_await waiters_->wait([this] { return value_.has_value(); });
    std::lock_guard lock(waiters_->mutex);
    co_return *value_;
  }

 private:
  std::shared_ptr<detail::Waiters> waiters_;
  std::optional<T> value_;
};

}  // namespace kk_link::sync
