#pragma once

#include "app/MainLoop.h"

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace kelo {

// Holds the service's GET /events feed open on a thread of its own, so the app hears of a
// change (a screen state, a control change, an automation's end) without asking every few
// seconds. Lines other than the ping reach the main thread as one `changed` call per burst.
// Main thread only, but for the reading thread.
class ServiceEvents {
 public:
  // A feed silent for this long (the service pings every 15 s) counts as ended.
  static constexpr double silenceLimit = 45;
  static constexpr double headTimeout = 2;
  static constexpr size_t lineLimit = 1 << 20;

  ServiceEvents(MainLoop& loop, std::string socketPath);
  ~ServiceEvents();
  ServiceEvents(const ServiceEvents&) = delete;
  ServiceEvents& operator=(const ServiceEvents&) = delete;

  // Opens the feed unless it is open or opening. `ended` runs once when it ends, with whether
  // the service had answered 200 (false: no feed, or no service).
  void open(std::function<void()> changed, std::function<void(bool held)> ended);
  void stop();
  // Opening or open, as the main thread last heard.
  bool isOpen() const { return open_; }
  // The service answered 200 and the feed has not ended.
  bool held() const { return held_; }

  // Takes the complete lines off the front of `data`, leaving the unfinished rest: whether one
  // of them was news (neither empty nor the ping).
  static bool takeLines(std::string& data);

 private:
  struct Shared;
  MainLoop& loop_;
  std::string socketPath_;
  bool open_ = false;
  bool held_ = false;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  std::shared_ptr<ServiceEvents*> self_;
};

}  // namespace kelo
