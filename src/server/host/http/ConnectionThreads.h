#pragma once

#include "base/async/Clock.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
  // `afterCrowd` runs on a pool thread once the last thread parked by a crowd (more threads
  // at once than can park) has ended; the service gives the crowd's memory back there.
  ConnectionThreads(size_t maxParked, std::chrono::milliseconds parkTime, Clock& clock = Clock::real(),
                    std::function<void()> afterCrowd = {});
  // Ends the parked threads and waits for those still serving to finish.
  ~ConnectionThreads();
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;
  // Threads park on it, so it lives as long as the process.
  static ConnectionThreads& shared();
  // How long a thread of the shared pool stays parked: long beside the gaps of a run of
  // requests, short enough that the threads of a crowd are gone a moment after it.
  static constexpr std::chrono::milliseconds sharedParkTime{2'000};

  // Runs `job` on a parked thread, or on a new one when none is parked. Throws
  // std::system_error when no thread can be made. What `job` holds is released when it
  // returns, before its thread parks.
  void run(std::function<void()> job);

  size_t parked() const;
  // Every thread of the pool, serving or parked.
  size_t threads() const;
  // Waits until at least `count` threads are parked or `timeout` passes; true when they are.
  bool waitParked(size_t count, std::chrono::milliseconds timeout) const;
  // Waits until the pool has at most `count` threads or `timeout` passes; true when it has.
  bool waitThreads(size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Slot {
    std::function<void()> job;
    std::condition_variable wake;
    // Order of parking, to tell the threads parked before a crowd's end from later ones.
    uint64_t parkedAs = 0;
  };
  void loop(Slot& slot);

  const size_t maxParked_;
  const double parkSeconds_;
  Clock& clock_;
  const std::function<void()> afterCrowd_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  // In the order they parked. The most recently parked thread is taken first: its stack is
  // still warm; so the first in line is the first whose park time runs out.
  std::vector<Slot*> parked_;
  size_t live_ = 0;
  uint64_t parkings_ = 0;
  // Set when a thread ended because the parking was full: the threads parked before then
  // (those of parkings_ below this) are the crowd's last. Zero when there was no crowd.
  uint64_t crowdEnd_ = 0;
  bool ending_ = false;
};

}  // namespace kelo
