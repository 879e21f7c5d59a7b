#pragma once

#include "base/async/Clock.h"
#include "base/async/SerialQueue.h"
#include "base/async/Timer.h"
#include "platform/InputSink.h"
#include "server/input/ScrollMotion.h"

#include <functional>
#include <optional>
#include <string>

namespace kelo {

// Turns irregular scroll requests into a steady stream of pixel scroll events at up to
// 120 Hz, with gesture phases and momentum. One per tap; all of its state lives on its queue
// "kelo-scroll-<name>", and a one-shot timer is re-armed for exactly the next needed tick.
class ScrollSynth {
 public:
  using MovePointer = std::function<void(platform::GlobalPoint)>;

  ScrollSynth(std::string name, platform::InputTap tap, platform::InputSink& sink, Clock& clock);
  ~ScrollSynth();
  ScrollSynth(const ScrollSynth&) = delete;
  ScrollSynth& operator=(const ScrollSynth&) = delete;

  // Feeds one request and posts what is due at once; the caller waits. Errors of
  // `movePointer` propagate and end the submission.
  void submit(double dx, double dy, std::optional<ScrollMotion::Phase> phase,
              std::optional<double> vx, std::optional<double> vy,
              std::optional<platform::GlobalPoint> at, uint64_t flags,
              const MovePointer& movePointer);
  // Ends a running gesture or momentum at once, flushing whole points still owed.
  void interrupt();

  const std::string& name() const { return name_; }
  platform::InputTap tap() const { return tap_; }
  // A copy of the model, read on the queue (for tests and diagnostics).
  ScrollMotion motion();

 private:
  void step();

  std::string name_;
  platform::InputTap tap_;
  platform::InputSink& sink_;
  Clock& clock_;
  SerialQueue queue_;
  ScrollMotion motion_;
  Timer timer_;
  std::optional<platform::GlobalPoint> lastPoint_;
};

}  // namespace kelo
