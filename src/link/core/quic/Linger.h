#pragma once

// Whether an I/O thread that ran out of work spins a moment before it sleeps. With a processor
// idle the spin pays: the answer to what the thread just sent, or the next write of a task it
// just woke, mostly comes within it, and waking a thread whose processor has gone idle takes far
// longer. With every processor busy it costs: the spin spends the thread's fair share, and the
// scheduler then lets its next wake-up wait behind the other work (a datagram round trip beside
// CPU hogs took twice as long with it). The machine's count of runnable tasks decides, sampled
// now and then.

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

namespace kk_link::transport::quic {

// The runnable tasks in a line of /proc/loadavg ("0.52 0.58 0.59 3/467 12345" gives 3).
std::optional<unsigned> runnable_tasks(std::string_view loadavg);
// The machine's runnable tasks now; none when /proc/loadavg cannot be read.
std::optional<unsigned> runnable_tasks_now();

class Linger {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kSpin = std::chrono::microseconds(40);
  static constexpr auto kResample = std::chrono::milliseconds(10);

  // `cpus` processors this process may run on; `sample` counts the runnable tasks (the
  // machine's, by default).
  explicit Linger(unsigned cpus, std::function<std::optional<unsigned>()> sample = runnable_tasks_now);

  // Whether to spin now: while fewer tasks are runnable than there are processors (the calling
  // thread among them), and when the count cannot be had.
  bool worthwhile(Clock::time_point now);

 private:
  unsigned cpus_;
  std::function<std::optional<unsigned>()> sample_;
  Clock::time_point next_{};
  bool spin_ = true;
};

}  // namespace kk_link::transport::quic
