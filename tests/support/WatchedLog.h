#pragma once

#include "base/Log.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

// The process's log lines while it lives, with a bounded wait for the one a test expects.
struct WatchedLog {
 private:
  // Held by the sink too: a line logged on another thread (a link session's statistics) may
  // still be on its way in when the test ends and this goes.
  struct State {
    std::mutex lock;
    std::condition_variable added;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();

 public:
  std::mutex& lock = state_->lock;
  std::condition_variable& added = state_->added;
  std::vector<std::string>& lines = state_->lines;

  WatchedLog() {
    Log::setSink([state = state_](std::string_view line) {
      std::lock_guard guard(state->lock);
      state->lines.emplace_back(line);
      state->added.notify_all();
    });
  }
  ~WatchedLog() { Log::setSink(nullptr); }
  WatchedLog(const WatchedLog&) = delete;
  WatchedLog& operator=(const WatchedLog&) = delete;

  size_t count(const std::string& prefix) {
    std::lock_guard guard(lock);
    return countLocked(prefix);
  }
  // Waits at most 10 s of real time (a real socket or process is on the other side) until `n`
  // lines start with `prefix`.
  bool waitFor(const std::string& prefix, size_t n = 1) {
    std::unique_lock guard(lock);
    return added.wait_for(guard, std::chrono::seconds(10), [&] { return countLocked(prefix) >= n; });
  }

  // The lines so far that start with `prefix`.
  std::vector<std::string> starting(const std::string& prefix) {
    std::lock_guard guard(lock);
    std::vector<std::string> out;
    for (const auto& line : lines)
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
  }

 private:
  size_t countLocked(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& line : lines) n += line.rfind(prefix, 0) == 0;
    return n;
  }
};

}  // namespace kelo
