#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace kelo {

// The threads the local listener serves its connections on. Each connection still has a
// thread to itself for its whole life; a thread whose connection ended parks for a while and
// takes the next connection, so a run of short requests does not pay for a thread's start and
// end each time.
class ConnectionThreads {
 public:
  ConnectionThreads(size_t maxParked, std::chrono::milliseconds parkTime);
  // Ends the parked threads and waits for those still serving to finish.
  ~ConnectionThreads();
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;
  // Threads park on it, so it lives as long as the process.
  static ConnectionThreads& shared();

  // Runs `job` on a parked thread, or on a new one when none is parked. Throws
  // std::system_error when no thread can be made. What `job` holds is released when it
  // returns, before its thread parks.
  void run(std::function<void()> job);

  size_t parked() const;
  // Waits until at least `count` threads are parked or `timeout` passes; true when they are.
  bool waitParked(size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Slot {
    std::function<void()> job;
    std::condition_variable wake;
  };
  void loop(Slot& slot);

  const size_t maxParked_;
  const std::chrono::milliseconds parkTime_;
  mutable std::mutex mutex_;
  mutable std::condition_variable parkedChanged_;
  // The most recently parked thread is taken first: its stack is still warm.
  std::vector<Slot*> parked_;
  size_t live_ = 0;
  bool ending_ = false;
};

}  // namespace kelo
