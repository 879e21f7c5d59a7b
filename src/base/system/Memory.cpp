#include "base/system/Memory.h"

#include <malloc.h>

namespace kelo::Memory {

namespace {
constexpr int mmapThreshold = 128 * 1024;
}  // namespace

void fixMmapThreshold() { ::mallopt(M_MMAP_THRESHOLD, mmapThreshold); }

void returnFreed() { ::malloc_trim(0); }

}  // namespace kelo::Memory
