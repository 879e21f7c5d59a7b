#pragma once

#include <pulse/pulseaudio.h>

#include <functional>
#include <string>

namespace kelo::platform {

// One connection to the sound server ($PULSE_SERVER or the user's default) on a threaded
// main loop of its own. Every call that talks to the server takes the loop's lock.
class PulseConnection {
 public:
  // Connects and waits until the server is ready; throws std::runtime_error with the
  // server library's words ("Connection refused") when it cannot.
  explicit PulseConnection(const std::string& clientName);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  // The context's last error in words.
  std::string lastError() const;
  // Whether the connection was ready once and then went away.
  bool lost() const;

  // Called (on the loop's thread, lock held) when a ready connection goes away.
  void setOnLost(std::function<void()> onLost);

  // Holds the loop's lock for a scope.
  class Lock {
   public:
    explicit Lock(const PulseConnection& connection) : loop_(connection.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // Waits (lock held) until `operation` is done; false when it was null or was cancelled.
  bool finish(pa_operation* operation);

 private:
  static void onState(pa_context* context, void* self);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool wasReady_ = false;
  bool lost_ = false;
  std::function<void()> onLost_;
};

}  // namespace kelo::platform
