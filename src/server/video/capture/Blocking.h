#pragma once

#include "server/host/http/HTTPError.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace kelo {

// 504 "no picture within <ms> ms" for a limit of `seconds`.
HTTPError blockingTimeout(double seconds);

// Runs `operation` on a thread of its own and waits for its value or error; with a `timeout`
// (seconds) it gives up after that long with blockingTimeout. A late operation runs on to its
// end and its outcome is dropped: the box it writes lives as long as either side holds it.
// When it returns in time, the operation and everything it captured are already destroyed.
template <class Operation>
auto blocking(std::optional<double> timeout, Operation operation) -> std::invoke_result_t<Operation> {
  using T = std::invoke_result_t<Operation>;
  struct ResultBox {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  };
  auto box = std::make_shared<ResultBox>();
  std::thread([box, operation = std::optional<Operation>(std::move(operation))]() mutable {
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
  }).detach();

  std::unique_lock lock(box->mutex);
  if (!timeout) {
    box->done.wait(lock, [&] { return box->finished; });
  } else if (!box->done.wait_for(lock, std::chrono::duration<double>(*timeout), [&] { return box->finished; })) {
    throw blockingTimeout(*timeout);
  }
  // The caller takes the error out of the box: the exception then never has its count changed
  // on the operation's thread, which drops the box last, while the caller handles it.
  if (box->error) std::rethrow_exception(std::exchange(box->error, nullptr));
  if constexpr (!std::is_void_v<T>) return std::move(*box->value);
}

}  // namespace kelo
