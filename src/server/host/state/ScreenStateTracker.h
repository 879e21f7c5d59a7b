#pragma once

#include "base/async/Clock.h"
#include "base/async/SerialQueue.h"
#include "base/async/Timer.h"
#include "server/host/console/ConsoleState.h"
#include "server/host/state/ScreenDisplayState.h"
#include "server/host/state/ScreenStateCore.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelo {

// Keeps whether the screen can be captured now (and why not), recomputed every 0.5 s and on
// request, and the last event lines other subsystems posted. Every change a feed must notice
// raises `version` and wakes the waiters; `stateVersion` rises only when the published states
// or console state changed.
class ScreenStateTracker : public std::enable_shared_from_this<ScreenStateTracker> {
 public:
  static constexpr double refreshInterval = 0.5;
  static constexpr double refreshLeeway = 0.1;
  static constexpr size_t postedLimit = 32;

  struct PostedLine {
    uint64_t seq;
    std::string line;
    bool operator==(const PostedLine&) const = default;
  };

  // What readers copy in one go under the tracker's lock.
  struct Snapshot {
    std::vector<ScreenDisplayState> states;
    ScreenDisplayState capture;
    std::optional<ConsoleState> console;
    uint64_t version = 0;
    uint64_t stateVersion = 0;
    uint64_t postedSeq = 0;
    bool stopped = false;
  };

  enum class Wake { changed, deadline, stopped };

  // `clock` gives the refresh timer, the feeds' waits and the wall time of `since`.
  explicit ScreenStateTracker(Clock& clock = Clock::real());
  ~ScreenStateTracker();
  ScreenStateTracker(const ScreenStateTracker&) = delete;
  ScreenStateTracker& operator=(const ScreenStateTracker&) = delete;

  // Without a provider the tracker publishes nothing.
  void setInputs(ScreenStateInputsProvider provider);
  // Called after each publication, under no lock.
  void setOnPublish(std::function<void()> onPublish);

  // Starts the periodic refresh (the first one is due at once) and makes this tracker current
  // when it is owned by a shared_ptr. Starting a started tracker does nothing.
  void start();
  // Ends the refresh, wakes every waiting feed (which then ends) and clears current.
  void stop();
  // Recomputes now, on the calling thread.
  void refresh();
  // Recomputes soon on the tracker's queue; requests coalesce to one waiting refresh.
  void setNeedsRefresh();
  // Something outside the tracker changed that feeds look at (the clipboard).
  void noteChange();

  // Appends one complete event line (a JSON object and its line feed); keeps the last 32.
  void post(std::string line);
  // Posted lines numbered above `after`, oldest first.
  std::vector<PostedLine> posted(uint64_t after) const;

  Snapshot snapshot() const;
  // Waits until `version` moved, the tracker stopped, or `deadline` (uptime seconds on clock())
  // passed.
  Wake waitForChange(uint64_t version, double deadline);
  Clock& clock() const { return clock_; }

  // {"type":"state","states":[...],"console":{"locked":b} or null} and a line feed;
  // {"type":"state"} when that cannot be written.
  static std::string eventLine(const std::vector<ScreenDisplayState>& states,
                               const std::optional<ConsoleState>& console);
  // {"type":"ping"} and a line feed.
  static const std::string& pingLine();

  // The running tracker, or none.
  static std::shared_ptr<ScreenStateTracker> current();

 private:
  Clock& clock_;
  std::mutex computeLock_;
  ScreenStateCore core_;  // guarded by computeLock_

  mutable std::mutex mutex_;  // with cv_, guards everything below
  std::condition_variable cv_;
  ScreenStateInputsProvider inputs_;
  std::function<void()> onPublish_;
  std::vector<ScreenDisplayState> states_;
  ScreenDisplayState capture_;
  std::optional<ConsoleState> console_;
  uint64_t version_ = 0;
  uint64_t stateVersion_ = 0;
  bool stopped_ = false;
  Timer timer_;
  bool refreshQueued_ = false;
  std::deque<PostedLine> posted_;
  uint64_t postedSeq_ = 0;

  // Last, so it goes first: queued refreshes finish while the fields above still exist.
  SerialQueue queue_{"kelo-desk-state"};
};

}  // namespace kelo
