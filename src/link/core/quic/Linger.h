#pragma once

// How long an I/O thread that ran out of work spins before it sleeps. The spin pays: the answer
// to what the thread just sent, or the next write of a task it just woke, mostly comes within
// it, and waking a thread costs far longer (tens of microseconds on a virtual machine, where a
// wake-up on another processor is an interrupt between processors, and most where the processor
// has gone idle). While a processor is idle the spin is long. With every processor busy a long
// one costs: the spin spends the thread's fair share, and the scheduler then lets its next
// wake-up wait behind the other work (beside three CPU hogs on each processor a datagram round
// trip took up to six times as long with a 25 or 40 µs spin as with 10 µs). A short spin still
// catches the answer of an I/O thread on another processor, as the datagram's reader runs on
// the thread that took it (async/Adopt.h). The machine's count of runnable tasks decides,
// sampled now and then.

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
  // With every processor busy.
  static constexpr auto kBusySpin = std::chrono::microseconds(10);
  static constexpr auto kResample = std::chrono::milliseconds(10);

  // `cpus` processors this process may run on; `sample` counts the runnable tasks (the
  // machine's, by default).
  explicit Linger(unsigned cpus, std::function<std::optional<unsigned>()> sample = runnable_tasks_now);

  // How long to spin now: `kSpin` while fewer tasks are runnable than there are processors (the
  // calling thread among them) and when the count cannot be had, else `kBusySpin`.
  Clock::duration spin(Clock::time_point now);

 private:
  unsigned cpus_;
  std::function<std::optional<unsigned>()> sample_;
  Clock::time_point next_{};
  Clock::duration spin_ = kSpin;
};

}  // namespace kk_link::transport::quic
