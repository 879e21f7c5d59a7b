#pragma once

// Header-only, so that benchmarks which link nothing of the tests share it.

#include "GroupChild.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace kelo {

// CPU hogs on every core beside a benchmark (stress-ng --cpu N), so a figure can be read as
// it is on a busy machine. Ended by pid when it goes; without stress-ng it says so and loads
// nothing. The cores are those the benchmark may run on, which the hogs inherit: a run pinned
// to a few cores gets one hog on each, not one per core of the machine piled onto them.
class CPULoad {
 public:
  CPULoad() {
    const unsigned cores = usableCores();
    // Its own process group, so its workers end with it.
    pid_ = spawnInGroup({"stress-ng", "--cpu", std::to_string(cores), "--quiet"}, currentEnvironment());
    if (pid_ <= 0) std::fprintf(stderr, "stress-ng is not installed: no load beside this run\n");
    if (pid_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the workers start
    cores_ = pid_ > 0 ? cores : 0;
  }
  ~CPULoad() { endGroup(pid_); }
  CPULoad(const CPULoad&) = delete;
  CPULoad& operator=(const CPULoad&) = delete;

  // Hogs running; 0 when none could start.
  unsigned cores() const { return cores_; }

 private:
  // The affinity mask's count, as base/system/Processors has it: benchmarks that link none
  // of the service include this header too.
  static unsigned usableCores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
  }

  pid_t pid_ = -1;
  unsigned cores_ = 0;
};

// The machine's one-minute load average (0 where it does not say).
inline double loadAverageOneMinute() {
  double one = 0;
  if (FILE* file = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(file, "%lf", &one) != 1) one = 0;
    std::fclose(file);
  }
  return one;
}

// "load N" as the machine reports it, for a figure's label.
inline std::string loadAverage() {
  char text[48];
  std::snprintf(text, sizeof text, "load %.1f", loadAverageOneMinute());
  return text;
}

}  // namespace kelo
