#pragma once

#include "base/async/Clock.h"
#include "base/async/SerialQueue.h"

#include <functional>
#include <memory>

namespace kelo {

// A one-shot or repeating timer whose handler runs on a serial queue. Destroying or
// cancelling it guarantees that the handler does not start afterwards, and (from any thread
// but the queue's own) that a running handler has finished.
class Timer {
 public:
  Timer() = default;
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&& other) noexcept;
  ~Timer() { cancel(); }

  // Fires once at `deadline` (uptime seconds; a past deadline fires at once).
  static Timer once(Clock& clock, SerialQueue& queue, double deadline,
                    std::function<void()> handler);
  // Fires at `start`, then every `interval` seconds. Missed ticks are not made up: a late
  // timer fires once and keeps its schedule. `leeway` is how late a tick may come.
  static Timer repeating(Clock& clock, SerialQueue& queue, double start, double interval,
                         double leeway, std::function<void()> handler);

  void cancel();
  // As cancel(), but waits only for this timer's own run, not for the rest of the queue's
  // work: no round trip through the queue's thread when the timer has not fired (a wait that
  // arms a timer per picture). For queues that carry nothing a caller waits for.
  void cancelOwn();
  bool active() const;

  struct State;

 private:
  explicit Timer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void cancel(bool ownRunOnly);
  std::shared_ptr<State> state_;
};

}  // namespace kelo
