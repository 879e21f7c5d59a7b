#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "link/core/async/Runtime.h"

namespace kk_link::sync::detail {

// The queue of suspended tasks behind every primitive of this folder. A wait can be
// cancelled (awaitable operators race waits and cancel the loser): it then leaves the queue
// and completes with operation_aborted, and takes nothing from the primitive. (Asio 1.22's own
// channels leave a buffered channel blocked after such a cancellation, hence this queue.)
class Waiters : public std::enable_shared_from_this<Waiters> {
 public:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(std::error_code ec) = 0;
  };

  // Guards the queue and the owning primitive's own state.
  std::mutex mutex;

  // Suspends until woken. `ready` runs under `mutex` first: when it returns true the wait
  // completes at once (it has taken what it waited for).
  template <class Ready>
  asio::awaitable<void> wait(Ready ready) {
    // Only trivially destructible values inside the co_await expression: GCC 12 may destroy
    // temporaries of a co_await expression twice.
    Initiation<Ready> init{this, &ready};
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::error_code)>(init, asio::use_awaitable);
  }

  // With `mutex` held: the first waiter, to be completed after the mutex is released.
  std::unique_ptr<Waiter> take_one() {
    if (queue_.empty()) return nullptr;
    auto w = std::move(queue_.front().second);
    queue_.pop_front();
    return w;
  }
  std::vector<std::unique_ptr<Waiter>> take_all() {
    std::vector<std::unique_ptr<Waiter>> out;
    for (auto& e : queue_) out.push_back(std::move(e.second));
    queue_.clear();
    return out;
  }

 private:
  template <class Ready>
  struct Initiation {
    Waiters* self;
    Ready* ready;
    template <class Handler>
    void operator()(Handler handler) const {
      auto waiter = std::make_unique<Impl<Handler>>(std::move(handler));
      std::unique_lock lock(self->mutex);
      if ((*ready)()) {
        lock.unlock();
        waiter->complete({});
        return;
      }
      uint64_t id = self->nextId_++;
      auto slot = asio::get_associated_cancellation_slot(waiter->handler);
      if (slot.is_connected()) slot.template emplace<Canceller>(self->weak_from_this(), id);
      self->queue_.emplace_back(id, std::move(waiter));
    }
  };

  template <class Handler>
  struct Impl final : Waiter {
    explicit Impl(Handler h)
        : handler(std::move(h)),
          work(asio::get_associated_executor(handler, runtime::runtime().executor())) {}
    void complete(std::error_code ec) override {
      auto ex = work.get_executor();
      asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
      work.reset();
    }
    Handler handler;
    asio::executor_work_guard<asio::associated_executor_t<Handler, asio::any_io_executor>> work;
  };

  struct Canceller {
    Canceller(std::weak_ptr<Waiters> owner, uint64_t id) : owner(std::move(owner)), id(id) {}
    std::weak_ptr<Waiters> owner;
    uint64_t id;
    void operator()(asio::cancellation_type) {
      auto self = owner.lock();
      if (!self) return;
      std::unique_ptr<Waiter> w;
      {
        std::lock_guard lock(self->mutex);
        for (auto it = self->queue_.begin(); it != self->queue_.end(); ++it) {
          if (it->first == id) {
            w = std::move(it->second);
            self->queue_.erase(it);
            break;
          }
        }
      }
      if (w) w->complete(asio::error::operation_aborted);
    }
  };

  uint64_t nextId_ = 0;
  std::list<std::pair<uint64_t, std::unique_ptr<Waiter>>> queue_;
};

}  // namespace kk_link::sync::detail
