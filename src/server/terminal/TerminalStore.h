#pragma once

#include "base/async/Clock.h"
#include "base/async/SerialQueue.h"
#include "base/async/Timer.h"
#include "server/terminal/TerminalSession.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelo {

// The one registry of terminal sessions: at most 16 at a time, each dropped when it
// finishes, and ended after a day without a viewer.
class TerminalStore : public std::enable_shared_from_this<TerminalStore> {
 public:
  static constexpr size_t kMaxSessions = 16;
  static constexpr double kReaperPeriod = 600;
  static constexpr double kIdleLimit = 86'400;

  // Raised by open() while 16 sessions exist.
  struct Full : std::runtime_error {
    Full();
  };

  // Stores made here serve tests; the service uses shared().
  static std::shared_ptr<TerminalStore> make(Clock& clock = Clock::real());
  static TerminalStore& shared();
  ~TerminalStore();

  std::shared_ptr<TerminalSession> session(const std::string& id) const;
  // Oldest first.
  std::vector<std::shared_ptr<TerminalSession>> all() const;
  std::shared_ptr<TerminalSession> open(uint16_t cols, uint16_t rows, std::optional<std::string> cwd,
                                        std::optional<TerminalSession::Device> device,
                                        std::optional<std::vector<std::string>> command = std::nullopt,
                                        std::optional<Environment> environment = std::nullopt);
  void endAll(TerminalEnd reason);
  // Called after a session was added or removed.
  void setOnChange(std::function<void()> onChange);

  struct Token {};
  TerminalStore(Token, Clock& clock) : clock_(clock) {}

 private:
  void ended(const std::shared_ptr<TerminalSession>& session);
  void startReaperLocked();
  void reap();

  Clock& clock_;
  mutable std::mutex lock_;
  std::map<std::string, std::shared_ptr<TerminalSession>> sessions_;
  // Slots taken by opens still spawning, so that the limit holds while the lock is let go.
  size_t reserved_ = 0;
  std::unique_ptr<SerialQueue> reaperQueue_;
  Timer reaper_;
  std::function<void()> onChange_;
};

}  // namespace kelo
