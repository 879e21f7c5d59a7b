#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "link/core/async/Adopt.h"

namespace kk_link::runtime {

// The one task runtime of the link libraries: an I/O context served by two worker threads
// named "kk-link". Built on first use; runs until `shutdown` (called from main before it
// returns, and at the latest by exit()).
class Runtime {
 public:
  static constexpr int kWorkers = 2;

  asio::io_context& context() { return context_; }
  // A new strand of the context on every call. A task spawned on it runs one step at a time,
  // and so do the branches that its awaitable operators (`||`) start on the same executor: a
  // branch's completion then never runs on one worker while its sibling's completion cancels it
  // on the other (the cancellation slots behind those operators are not thread-safe). Tasks on
  // different strands still run in parallel. A thread that wakes a task may run its next step
  // in the strand itself (`adopt`, Adopt.h).
  asio::any_io_executor executor() { return asio::make_strand(AdoptingExecutor(context_.get_executor())); }

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

 private:
  friend Runtime& runtime();
  friend void shutdown();
  friend uint64_t on_shutdown(std::function<void()>);
  friend void forget_shutdown(uint64_t);
  Runtime();
  void stop();

  asio::io_context context_{kWorkers};
  // Held from the start, not only by the workers once they run: a step that an adopting thread
  // runs before they do must not leave the context without work, which would stop it.
  asio::executor_work_guard<asio::io_context::executor_type> work_{context_.get_executor()};
  std::vector<std::thread> workers_;
  std::mutex mutex_;  // the members below
  bool stopping_ = false;
  uint64_t nextHook_ = 0;
  std::vector<std::pair<uint64_t, std::function<void()>>> hooks_;
};

// The shared runtime; the first caller (any thread) builds it.
Runtime& runtime();

// Stops the link libraries in order: runs the stop hooks (every live endpoint ends its
// connections and joins its thread), then stops the runtime and joins its workers. Tasks that
// were still suspended never resume; work posted afterwards never runs. Idempotent and safe
// from any thread (a worker that calls it is left to return on its own); does nothing when
// the runtime was never built. The runtime registers it with std::atexit when it starts, so
// a normal exit() ends the workers before the link's own statics are destroyed; a program
// should still call it from main before returning, as statics built later are destroyed first.
void shutdown();

// Runs `hook` first thing in `shutdown` (at once when the runtime is stopping already);
// returns a handle for `forget_shutdown`.
uint64_t on_shutdown(std::function<void()> hook);
void forget_shutdown(uint64_t handle);

// Names the calling thread (Linux caps names at 15 bytes).
void nameThisThread(const char* name);

}  // namespace kk_link::runtime
