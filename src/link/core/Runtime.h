#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

namespace kk_link::runtime {

// The one task runtime of the link libraries: an I/O context served by two worker threads
// named "kk-link". Built on first use, never shut down.
class Runtime {
 public:
  static constexpr int kWorkers = 2;

  asio::io_context& context() { return context_; }
  // Every call gives a strand of its own: a task spawned on it, with the branches of the waits
  // it races, runs on one thread at a time, so a branch's completion and the cancellation of
  // its rivals never overlap.
  asio::any_io_executor executor() { return asio::make_strand(context_); }

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

 private:
  friend Runtime& runtime();
  Runtime();
  asio::io_context context_{kWorkers};
};

// The shared runtime; the first caller (any thread) builds it.
Runtime& runtime();

// Names the calling thread (Linux caps names at 15 bytes).
void nameThisThread(const char* name);

}  // namespace kk_link::runtime
