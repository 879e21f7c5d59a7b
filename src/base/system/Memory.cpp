#include "base/system/Memory.h"

#include <malloc.h>

namespace kelo::Memory {

namespace {
constexpr int mmapThreshold = 128 * 1024;
// Enough that the few threads which allocate at a high rate (the encoders, the link's I/O)
// seldom wait for one another.
constexpr int maxArenas = 8;
}  // namespace

void fixMmapThreshold() { ::mallopt(M_MMAP_THRESHOLD, mmapThreshold); }

void limitArenas() { ::mallopt(M_ARENA_MAX, maxArenas); }

void returnFreed() { ::malloc_trim(0); }

}  // namespace kelo::Memory
