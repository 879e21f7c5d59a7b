#pragma once

// Private to kk_link_ffi: how facade operations run on the link runtime.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "link/core/async/Runtime.h"
#include "link/facade/LinkError.h"

namespace kk_link_ffi::impl {

// Any exception escaping link work as the facade's error: a core or facade `LinkError` keeps
// kind, code and message; anything else is `Internal` "panic: " + what().
LinkError map_exception(std::exception_ptr e);
LinkError internal(std::string message);

bool on_link_thread();
// Throws `InvalidArgument` "blocking link call on a link thread".
void refuse_on_link_thread();
// For operations that cannot fail: logs the misuse (once per process) and answers true on a
// link thread.
bool misused_on_link_thread(const char* operation);
// Throws the test hook's planted failure, once.
void planted_failure();

// A blocking wait for one task, given up with `Internal` "cancelled: …" when the runtime shuts
// down under it.
class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  static std::shared_ptr<Waiter> make();
  ~Waiter();
  void finish(std::exception_ptr e);
  // Rethrows the task's exception, or the shutdown's.
  void wait();

 private:
  Waiter() = default;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::exception_ptr error_;
  uint64_t hook_ = 0;
};

template <class Make>
using TaskValue = typename std::invoke_result_t<Make>::value_type;

// Runs the task made by `make` on the link runtime and waits for it on this thread.
template <class Make>
TaskValue<Make> block(Make make) {
  using T = TaskValue<Make>;
  refuse_on_link_thread();
  auto waiter = Waiter::make();
  auto slot = std::make_shared<std::optional<std::conditional_t<std::is_void_v<T>, bool, T>>>();
  asio::co_spawn(
      kk_link::runtime::runtime().executor(),
      [make = std::move(make), slot]() mutable -> asio::awaitable<void> {
        planted_failure();
        if constexpr (std::is_void_v<T>) {
          co_await make();
          slot->emplace(true);
        } else {
          slot->emplace(co_await make());
        }
      },
      [waiter](std::exception_ptr e) { waiter->finish(e); });
  try {
    waiter->wait();
  } catch (...) {
    throw map_exception(std::current_exception());
  }
  if constexpr (!std::is_void_v<T>) return std::move(**slot);
}

// Runs the task and hands its outcome to `done` on a link thread.
template <class Make, class T = TaskValue<Make>>
void later(Make make, Completion<T> done) {
  asio::co_spawn(
      kk_link::runtime::runtime().executor(),
      [make = std::move(make), done = std::move(done)]() mutable -> asio::awaitable<void> {
        std::optional<Result<T>> out;
        try {
          planted_failure();
          if constexpr (std::is_void_v<T>) {
            co_await make();
            out.emplace();
          } else {
            out.emplace(co_await make());
          }
        } catch (...) {
          out.emplace(map_exception(std::current_exception()));
        }
        if (done) {
          try {
            done(std::move(*out));
          } catch (...) {
          }
        }
      },
      [](std::exception_ptr) {});
}

// The blocking form of an operation that cannot fail: its empty result on any failure.
template <class Make, class T = TaskValue<Make>>
T block_or(const char* operation, Make make, T empty) {
  if (misused_on_link_thread(operation)) return empty;
  try {
    return block(std::move(make));
  } catch (const LinkError&) {
    return empty;
  }
}

template <class Make>
void block_or_void(const char* operation, Make make) {
  if (misused_on_link_thread(operation)) return;
  try {
    block(std::move(make));
  } catch (const LinkError&) {
  }
}

// The callback form of an operation that cannot fail.
template <class Make, class T = TaskValue<Make>>
void later_or(Make make, T empty, std::function<void(T)> done) {
  later(std::move(make), Completion<T>([empty = std::move(empty), done = std::move(done)](Result<T> r) mutable {
          if (done) done(r.ok() ? std::move(r.value()) : std::move(empty));
        }));
}

template <class Make>
void later_or_void(Make make, std::function<void()> done) {
  later(std::move(make), Completion<void>([done = std::move(done)](Result<void>) {
          if (done) done();
        }));
}

// Runs an operation that completes at once, mapping what it throws.
template <class F>
auto now(F f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    throw map_exception(std::current_exception());
  }
}

}  // namespace kk_link_ffi::impl
