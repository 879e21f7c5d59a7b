#pragma once

// Header-only, so that benchmarks which link nothing of the tests share it.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kelo {

// This process's environment, as `spawnInGroup` takes one.
inline std::vector<std::string> currentEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry; ++entry) entries.emplace_back(*entry);
  return entries;
}

// Starts `args` (the program looked up in PATH when it has no slash) with exactly the
// environment `env`, in a process group of its own, so that `endGroup` ends what it starts
// there too: standard input from /dev/null, standard output to `out` when given and to
// /dev/null otherwise, standard error to /dev/null. The pid, or -1 when it could not start.
inline pid_t spawnInGroup(const std::vector<std::string>& args, const std::vector<std::string>& env, int out = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  std::vector<char*> argv, envp;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (args.empty() || posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return pid;
}

// Ends a process started by `spawnInGroup` and its group (what it started and did not move
// away): SIGTERM, and SIGKILL for what is left once the leader is gone or 5 s passed. Waits
// for the leader; `pid` is -1 after.
inline void endGroup(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGCONT);  // a stopped process would not take the SIGTERM
  ::kill(-pid, SIGTERM);
  for (int i = 0; i < 250; ++i) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) {
      ::kill(-pid, SIGKILL);
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
}

}  // namespace kelo
