#pragma once

#include "server/host/http/ConnectionThreads.h"
#include "server/host/http/HTTPError.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace kelo {

// 504 "no picture within <ms> ms" for a limit of `seconds`.
HTTPError blockingTimeout(double seconds);

// Runs `operation` and waits for its value or error. Without a `timeout` it runs on the
// caller's thread. With one (seconds) it runs on a parked thread of the shared pool, so a run of
// stills does not start and end a thread each, and gives up after that long with
// blockingTimeout. A late operation runs on to its end and its outcome is dropped: the box it
// writes lives as long as either side holds it. When it returns in time, the operation and
// everything it captured are already destroyed.
template <class Operation>
auto blocking(std::optional<double> timeout, Operation operation) -> std::invoke_result_t<Operation> {
  using T = std::invoke_result_t<Operation>;
  if (!timeout) {
    // Moved into a scope of its own: what it captured goes before the value is handed back,
    // on failure as well.
    return [](Operation op) { return op(); }(std::move(operation));
  }
  struct ResultBox {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  };
  auto box = std::make_shared<ResultBox>();
  // std::function wants a copyable job; the operation may hold move-only things.
  auto job = std::make_shared<std::optional<Operation>>(std::move(operation));
  ConnectionThreads::shared().run([box, job = std::move(job)]() mutable {
    auto& operation = *job;
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<T>) {
        (*operation)();
      } else {
        auto result = (*operation)();
        std::lock_guard lock(box->mutex);
        box->value.emplace(std::move(result));
      }
    } catch (...) {
      error = std::current_exception();
    }
    // What the operation holds goes before the caller wakes: its last reference to a platform
    // backend, say, must not die on this detached thread after the caller has moved on.
    operation.reset();
    std::lock_guard lock(box->mutex);
    box->error = std::move(error);
    box->finished = true;
    box->done.notify_all();
  });

  std::unique_lock lock(box->mutex);
  if (!box->done.wait_for(lock, std::chrono::duration<double>(*timeout), [&] { return box->finished; })) {
    throw blockingTimeout(*timeout);
  }
  // The caller takes the error out of the box: the exception then never has its count changed
  // on the operation's thread, which drops the box last, while the caller handles it.
  if (box->error) std::rethrow_exception(std::exchange(box->error, nullptr));
  if constexpr (!std::is_void_v<T>) return std::move(*box->value);
}

}  // namespace kelo
