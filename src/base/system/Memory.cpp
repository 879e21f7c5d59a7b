#include "base/system/Memory.h"

#include <malloc.h>
#include <sys/prctl.h>

namespace kelo::Memory {

namespace {
constexpr int mmapThreshold = 128 * 1024;
// Enough that the few threads which allocate at a high rate (the encoders, the link's I/O)
// seldom wait for one another.
constexpr int maxArenas = 8;
// PR_GET_THP_DISABLE's answer before declineHugePages(); -1 before any call.
int hugePagesDeclinedBefore = -1;
}  // namespace

void fixMmapThreshold() { ::mallopt(M_MMAP_THRESHOLD, mmapThreshold); }

void limitArenas() { ::mallopt(M_ARENA_MAX, maxArenas); }

void declineHugePages() {
  if (hugePagesDeclinedBefore < 0) hugePagesDeclinedBefore = ::prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0);
  ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
}

void restoreInForkedChild() {
  if (hugePagesDeclinedBefore == 0) ::prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0);
}

void returnFreed() { ::malloc_trim(0); }

}  // namespace kelo::Memory
