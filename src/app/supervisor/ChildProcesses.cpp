#include "app/supervisor/ChildProcesses.h"

#include "app/AppError.h"
#include "base/async/Clock.h"
#include "base/system/SpawnSignals.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace kelo {

SpawnedChildren::~SpawnedChildren() {
  {
    std::lock_guard lock(mutex_);
    for (const auto& [pid, alive] : running_) {
      if (alive) ::kill(pid, SIGKILL);
    }
  }
  for (std::thread& waiter : waiters_) waiter.join();
}

pid_t SpawnedChildren::launch(const ChildSpec& spec, ExitHandler onExit) {
  std::vector<std::string> argumentTexts{spec.executable};
  argumentTexts.insert(argumentTexts.end(), spec.arguments.begin(), spec.arguments.end());
  std::vector<char*> argv;
  for (std::string& text : argumentTexts) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<std::string> environmentTexts;
  for (const auto& [name, value] : spec.environment) environmentTexts.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& text : environmentTexts) envp.push_back(text.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  int output = spec.outputFd >= 0 ? spec.outputFd : STDERR_FILENO;
  if (spec.stdinFd >= 0) ::posix_spawn_file_actions_adddup2(&actions, spec.stdinFd, STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, output, STDERR_FILENO);
  SpawnSignals signals;
  pid_t pid = -1;
  // The lock is held across the spawn so the waiter cannot see the child before it is listed.
  std::lock_guard lock(mutex_);
  int error = ::posix_spawn(&pid, spec.executable.c_str(), &actions, signals.get(), argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw systemError(spec.executable, error);
  running_[pid] = true;
  waiters_.emplace_back([this, pid, onExit = std::move(onExit)] {
    // Wait without reaping first, so that signal() never reaches a pid already handed to
    // another process.
    siginfo_t info{};
    while (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    int status = 0;
    {
      std::lock_guard lock(mutex_);
      running_[pid] = false;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (WIFSIGNALED(status)) {
      onExit(WTERMSIG(status), true);
    } else {
      onExit(WEXITSTATUS(status), false);
    }
  });
  return pid;
}

void SpawnedChildren::signal(pid_t pid, int signalNumber) {
  std::lock_guard lock(mutex_);
  // A reaped pid may already belong to someone else.
  if (auto it = running_.find(pid); it != running_.end() && it->second) ::kill(pid, signalNumber);
}

bool SpawnedChildren::running(pid_t pid) {
  std::lock_guard lock(mutex_);
  auto it = running_.find(pid);
  return it != running_.end() && it->second;
}

bool SpawnedChildren::waitForExit(pid_t pid, double timeout) {
  Clock& clock = Clock::real();
  double deadline = clock.now() + timeout;
  while (running(pid)) {
    if (clock.now() >= deadline) return false;
    clock.sleepFor(0.02);
  }
  return true;
}

}  // namespace kelo
