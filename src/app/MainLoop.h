#pragma once

#include "base/async/Clock.h"

#include <functional>

namespace kelo {

// The app's main thread as the core sees it: every model object lives there, work from other
// threads comes back through post(), and timers fire there. The GLib loop implements it for
// the app; tests drive a manual one on virtual time.
class MainLoop {
 public:
  virtual ~MainLoop() = default;
  // Uptime seconds.
  virtual double now() const = 0;
  // Runs `work` on the main thread soon; callable from any thread.
  virtual void post(std::function<void()> work) = 0;
  // Runs `fire` once on the main thread after `seconds`.
  virtual TimerId after(double seconds, std::function<void()> fire) = 0;
  virtual void cancel(TimerId id) = 0;
};

}  // namespace kelo
