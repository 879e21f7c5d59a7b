#include "base/system/DescriptorLimit.h"

#include <sys/resource.h>

namespace kelo::DescriptorLimit {
namespace {

// Written once by raiseToHard() before any thread or child exists, read only after.
bool raised = false;
rlimit original{};

}  // namespace

void raiseToHard() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  rlimit wanted{limit.rlim_max, limit.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &wanted) != 0) return;
  original = limit;
  raised = true;
}

void restoreInForkedChild() {
  if (raised) ::setrlimit(RLIMIT_NOFILE, &original);
}

}  // namespace kelo::DescriptorLimit
