#pragma once

// Brings the link runtime to rest: for tests that move a manual clock, so that manual time only
// moves once every task has done all it can at the current time.

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "link/core/async/Runtime.h"

namespace kk_link::test {

// Parks every worker of the runtime in a handler of its own, then runs every ready handler on
// the calling thread (including those they post in turn) until none is left, and lets the
// workers go. On return no task can move until something outside the runtime wakes it: a
// manual clock's timer, a test's call, a real socket. Call it from a test thread, never from a
// task. The bound only turns a stuck worker into a failure.
inline void settle() {
  struct Park {
    std::mutex mutex;
    std::condition_variable cv;
    int parked = 0;
    bool released = false;
  };
  auto park = std::make_shared<Park>();
  auto& context = runtime::runtime().context();
  for (int i = 0; i < runtime::Runtime::kWorkers; ++i) {
    asio::post(context, [park] {
      std::unique_lock lock(park->mutex);
      ++park->parked;
      park->cv.notify_all();
      park->cv.wait(lock, [&] { return park->released; });
    });
  }
  struct Release {
    Park& park;
    ~Release() {
      std::lock_guard lock(park.mutex);
      park.released = true;
      park.cv.notify_all();
    }
  } release{*park};
  {
    std::unique_lock lock(park->mutex);
    if (!park->cv.wait_for(lock, std::chrono::seconds(30), [&] { return park->parked == runtime::Runtime::kWorkers; }))
      throw std::runtime_error("a runtime worker never came to rest");
  }
  while (context.poll() > 0) {
  }
}

// Keeps every worker of the runtime parked for its lifetime, so that what a test does
// meanwhile (moving a manual clock, calling into a session) only queues handlers: they run,
// in the order they were queued, once it is released (call `settle()` after). Take it at rest.
class HeldRuntime {
 public:
  HeldRuntime() : park_(std::make_shared<Park>()) {
    auto& context = runtime::runtime().context();
    for (int i = 0; i < runtime::Runtime::kWorkers; ++i) {
      asio::post(context, [park = park_] {
        std::unique_lock lock(park->mutex);
        ++park->parked;
        park->cv.notify_all();
        park->cv.wait(lock, [&] { return park->released; });
      });
    }
    std::unique_lock lock(park_->mutex);
    if (!park_->cv.wait_for(lock, std::chrono::seconds(30), [&] { return park_->parked == runtime::Runtime::kWorkers; }))
      throw std::runtime_error("a runtime worker never came to rest");
  }
  ~HeldRuntime() {
    std::lock_guard lock(park_->mutex);
    park_->released = true;
    park_->cv.notify_all();
  }
  HeldRuntime(const HeldRuntime&) = delete;
  HeldRuntime& operator=(const HeldRuntime&) = delete;

 private:
  struct Park {
    std::mutex mutex;
    std::condition_variable cv;
    int parked = 0;
    bool released = false;
  };
  std::shared_ptr<Park> park_;
};

// A task spawned on the runtime whose outcome is kept where the task ends, on the runtime's
// own thread. For tests that step manual time and run the runtime's handlers themselves: a
// future from use_future is completed through asio's system executor, a thread of its own that
// a loaded machine may leave waiting while the test runs on through its manual time.
template <class T>
class Spawned {
 public:
  explicit Spawned(asio::awaitable<T> task) : state_(std::make_shared<State>()) {
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(runtime::runtime().executor(), std::move(task), [s = state_](std::exception_ptr e) {
        std::lock_guard lock(s->mutex);
        s->error = e;
        s->done = true;
      });
    } else {
      asio::co_spawn(runtime::runtime().executor(), std::move(task), [s = state_](std::exception_ptr e, T value) {
        std::lock_guard lock(s->mutex);
        s->error = e;
        if (!e) s->value.emplace(std::move(value));
        s->done = true;
      });
    }
  }
  bool ready() const {
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }
  // The task's result, or its exception rethrown; once it is ready.
  T get() {
    std::lock_guard lock(state_->mutex);
    if (!state_->done) throw std::logic_error("the task has not ended");
    if (state_->error) std::rethrow_exception(state_->error);
    if constexpr (!std::is_void_v<T>) return std::move(*state_->value);
  }

 private:
  struct Value {};
  struct State {
    std::mutex mutex;
    bool done = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, Value, T>> value;
  };
  std::shared_ptr<State> state_;
};

}  // namespace kk_link::test
