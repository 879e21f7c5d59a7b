#pragma once

// Header-only, so that benchmarks which link nothing of the tests share it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

extern char** environ;

namespace kelo {

// CPU hogs on every core beside a benchmark (stress-ng --cpu N), so a figure can be read as
// it is on a busy machine. Ended by pid when it goes; without stress-ng it says so and loads
// nothing.
class CPULoad {
 public:
  CPULoad() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::string count = std::to_string(cores);
    const char* argv[] = {"stress-ng", "--cpu", count.c_str(), "--quiet", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Its own process group, so its workers end with it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    if (posix_spawnp(&pid_, "stress-ng", &actions, &attributes, const_cast<char* const*>(argv), environ) != 0) {
      pid_ = -1;
      std::fprintf(stderr, "stress-ng is not installed: no load beside this run\n");
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the workers start
    cores_ = pid_ > 0 ? cores : 0;
  }
  ~CPULoad() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  CPULoad(const CPULoad&) = delete;
  CPULoad& operator=(const CPULoad&) = delete;

  // Hogs running; 0 when none could start.
  unsigned cores() const { return cores_; }

 private:
  pid_t pid_ = -1;
  unsigned cores_ = 0;
};

// "load average 1 min: N" as the machine reports it, for a figure's label.
inline std::string loadAverage() {
  double one = 0;
  if (FILE* file = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(file, "%lf", &one) != 1) one = 0;
    std::fclose(file);
  }
  char text[48];
  std::snprintf(text, sizeof text, "load %.1f", one);
  return text;
}

}  // namespace kelo
