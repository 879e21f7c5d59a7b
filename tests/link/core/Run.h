#pragma once

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <stdexcept>

#include "link/core/async/Runtime.h"

namespace kk_link::test {

// Runs a task on the link runtime and waits for its result (rethrowing its exception). The
// bound only turns a hang into a failure; no test relies on it for ordering.
template <class T>
T run(asio::awaitable<T> task) {
  auto future = asio::co_spawn(runtime::runtime().executor(), std::move(task), asio::use_future);
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) throw std::runtime_error("task hung");
  return future.get();
}

}  // namespace kk_link::test
