#pragma once

#include "base/async/Clock.h"
#include "base/async/SerialQueue.h"
#include "base/async/Timer.h"
#include "platform/Subscription.h"
#include "server/host/console/ConsoleChangeDetector.h"
#include "server/host/console/ConsoleState.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace kelo {

// Polls whether the console is locked and reports a change once the new state has held for
// ConsoleChangeDetector::settleSeconds. The console routes push a state they have just caused
// through force(), so that it shows at once.
class ConsoleWatcher {
 public:
  using Reader = std::function<ConsoleState()>;
  using OnChange = std::function<void(ConsoleState from, ConsoleState to)>;
  // Registers a callback for "the lock state may have changed"; the watcher polls at once then.
  using Subscribe = std::function<platform::Subscription(std::function<void()>)>;

  static constexpr double pollInterval = 0.5;
  static constexpr double pollLeeway = 0.1;

  // Reads the platform's console lock on the real clock and polls early on its notifications.
  explicit ConsoleWatcher(OnChange onChange);
  ConsoleWatcher(Reader read, Clock& clock, OnChange onChange, Subscribe subscribe = {});
  ~ConsoleWatcher();
  ConsoleWatcher(const ConsoleWatcher&) = delete;
  ConsoleWatcher& operator=(const ConsoleWatcher&) = delete;

  // The first poll is due at once. Starting a started watcher does nothing.
  void start();
  // Keeps the settled state for a later start.
  void stop();
  // Takes `state` as settled without debounce; reports it when it differs from a known one.
  void force(ConsoleState state);
  // One poll out of schedule (also what the timer runs).
  void poll();

  // The settled state; none until the first poll.
  std::optional<ConsoleState> settled() const;

  // The platform's lock state; an unknown state counts as unlocked.
  static ConsoleState readPlatform();

  // The watcher the service has started, for the console routes.
  static std::shared_ptr<ConsoleWatcher> current();
  static void setCurrent(std::shared_ptr<ConsoleWatcher> watcher);
  // Clears the current watcher only while it is still `watcher`.
  static void clearCurrent(const ConsoleWatcher* watcher);

 private:
  Reader read_;
  Clock& clock_;
  OnChange onChange_;
  Subscribe subscribe_;
  SerialQueue queue_{"kelo-console"};

  mutable std::mutex lock_;
  Timer timer_;                        // guarded by lock_
  platform::Subscription notifier_;    // guarded by lock_
  ConsoleChangeDetector detector_;     // guarded by lock_
  bool stopped_ = false;               // guarded by lock_
};

}  // namespace kelo
