#pragma once

#include "base/async/Clock.h"
#include "base/async/ReadinessWatcher.h"
#include "base/async/SerialExecutor.h"

#include <sys/types.h>

#include <functional>
#include <memory>

namespace kelo {

// The child process of a terminal session, watched through a process descriptor. Signals and
// reaping both run on one executor, and the process group (whose id is the child's pid) is
// signalled only while the child is unreaped, so neither id can have been given to another
// process meanwhile. The child keeps itself alive until it was reaped, whoever else lets go.
class TerminalChild : public std::enable_shared_from_this<TerminalChild> {
 public:
  // Takes over `pid` (a child of this process that leads its own process group). `onExit`
  // runs on `executor` once, with the exit code, after the child was reaped.
  static std::shared_ptr<TerminalChild> adopt(pid_t pid, std::shared_ptr<SerialExecutor> executor,
                                              std::function<void(int32_t code)> onExit);
  ~TerminalChild();

  pid_t pid() const { return pid_; }
  // Signals the process group, then the child (asynchronous, on the executor).
  void signal(int number);
  // The same `delay` seconds from now, unless the child was reaped by then.
  void signalLater(Clock& clock, double delay, int number);
  // Forgets the exit callback (the session finished for another reason).
  void dropExitCallback();

  struct Token {};
  TerminalChild(Token, pid_t pid, int pidfd, std::shared_ptr<SerialExecutor> executor,
                std::function<void(int32_t)> onExit)
      : pid_(pid), pidfd_(pidfd), executor_(std::move(executor)), onExit_(std::move(onExit)) {}

 private:
  void signalNow(int number);
  void exited();

  pid_t pid_;
  int pidfd_;
  std::shared_ptr<SerialExecutor> executor_;
  std::function<void(int32_t)> onExit_;
  std::shared_ptr<ReadinessWatcher::Watch> watch_;
  // Held while unreaped; touched only on the executor.
  std::shared_ptr<TerminalChild> self_;
  bool reaped_ = false;
};

// The exit code of a wait status: the status, or 128 plus the signal number.
int32_t exitCode(int waitStatus);

}  // namespace kelo
