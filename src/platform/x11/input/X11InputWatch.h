#pragma once

#include "platform/InputWatch.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

typedef struct _XDisplay Display;

namespace kelo::platform {

// Watches a person's input on an X server through XInput2 raw events, on the thread
// "input-elsewhere tap" with a connection of its own. Events of XTest devices are not
// delivered (see X11InputClassifier); the others come as a device's (source process 0).
class X11InputWatch final : public InputWatchSource {
 public:
  explicit X11InputWatch(std::string displayName = {});
  ~X11InputWatch() override;

  bool install(Handler handler) override;
  void remove() override;
  bool installed() const override;
  // X11 gives no process of origin, so there is never an application.
  std::optional<InputApp> application(int32_t pid) const override;

  // Raw events seen and dropped as synthesized, for diagnostics and tests.
  uint64_t synthesizedSeen() const { return synthesized_.load(); }

 private:
  void run(Display* display, int wakeFd, int opcode);
  bool personDevice(Display* display, int deviceId);

  std::string displayName_;
  mutable std::mutex mutex_;
  std::thread thread_;
  int wakeWrite_ = -1;
  bool installed_ = false;
  Handler handler_;
  std::map<int, bool> devices_;  // device id -> a person's; only on the watch thread
  std::atomic<uint64_t> synthesized_{0};
};

}  // namespace kelo::platform
