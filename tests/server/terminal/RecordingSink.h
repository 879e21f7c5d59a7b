#pragma once

#include "server/terminal/TerminalSink.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kelo::test {

// Waits (at most `seconds`) for `done` under `mutex`, woken through `changed`: for events of a
// real child process, whose timing is the kernel's.
template <class Done>
bool waitFor(std::mutex& mutex, std::condition_variable& changed, Done done, double seconds = 10) {
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, std::chrono::duration<double>(seconds), done);
}

// A sink that keeps everything it is handed; its backlog is whatever the test sets.
class RecordingSink final : public TerminalSink {
 public:
  // Shared by sinks of one test to see the order of calls across sinks.
  explicit RecordingSink(std::string name = "sink", std::vector<std::string>* events = nullptr)
      : name_(std::move(name)), events_(events) {}

  void terminalAttached(const TerminalAttached& attached) override {
    std::lock_guard lock(mutex);
    attachedRecords.push_back(attached);
    if (events_) events_->push_back(name_ + " attached");
    changed.notify_all();
  }
  void terminalOutput(std::string_view bytes) override {
    std::lock_guard lock(mutex);
    output.append(bytes);
    ++outputCalls;
    changed.notify_all();
  }
  void terminalEnded(const TerminalEnd& reason) override {
    std::lock_guard lock(mutex);
    endings.push_back(reason);
    if (events_) events_->push_back(name_ + " ended " + reason.name());
    changed.notify_all();
  }
  int64_t backlog() const override { return backlogValue.load(); }

  bool waitForOutput(const std::string& text, double seconds = 10) {
    return waitFor(mutex, changed, [&] { return output.find(text) != std::string::npos; }, seconds);
  }
  bool waitForEnd(double seconds = 10) {
    return waitFor(mutex, changed, [&] { return !endings.empty(); }, seconds);
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<TerminalAttached> attachedRecords;
  std::string output;
  int outputCalls = 0;
  std::vector<TerminalEnd> endings;
  std::atomic<int64_t> backlogValue{0};

 private:
  std::string name_;
  std::vector<std::string>* events_;
};

}  // namespace kelo::test
