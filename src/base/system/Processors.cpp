#include "base/system/Processors.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace kelo {

unsigned usableProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace kelo
