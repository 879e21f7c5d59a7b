#pragma once

#include "base/system/Environment.h"

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelo {

struct ChildSpec {
  std::string executable;
  std::vector<std::string> arguments;  // without the program name
  Environment environment;
  int stdinFd = -1;   // becomes the child's standard input
  int outputFd = -1;  // becomes its standard output and error
};

// Starting and ending the service child: the real one spawns processes, tests fake it.
class ChildProcesses {
 public:
  // Status is the exit code, or the signal number when `signalled`.
  using ExitHandler = std::function<void(int status, bool signalled)>;

  virtual ~ChildProcesses() = default;
  // Starts the child; `onExit` runs once on any thread when it has ended. Throws AppError.
  virtual pid_t launch(const ChildSpec& spec, ExitHandler onExit) = 0;
  virtual void signal(pid_t pid, int signalNumber) = 0;
  // Whether the child has not ended yet.
  virtual bool running(pid_t pid) = 0;
  // Waits at most `timeout` seconds for the child to end; whether it did.
  virtual bool waitForExit(pid_t pid, double timeout) = 0;
};

// posix_spawn with a clean signal state, one thread per child waiting for its end.
class SpawnedChildren final : public ChildProcesses {
 public:
  SpawnedChildren() = default;
  // Kills what still runs and joins the waiters.
  ~SpawnedChildren() override;

  pid_t launch(const ChildSpec& spec, ExitHandler onExit) override;
  void signal(pid_t pid, int signalNumber) override;
  bool running(pid_t pid) override;
  bool waitForExit(pid_t pid, double timeout) override;

 private:
  std::mutex mutex_;
  std::map<pid_t, bool> running_;
  std::vector<std::thread> waiters_;
};

}  // namespace kelo
