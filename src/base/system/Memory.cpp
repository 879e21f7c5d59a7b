#include "base/system/Memory.h"

#include <elf.h>
#include <link.h>
#include <malloc.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace kelo::Memory {

namespace {
constexpr int mmapThreshold = 128 * 1024;
// Enough that the few threads which allocate at a high rate (the encoders, the link's I/O)
// seldom wait for one another.
constexpr int maxArenas = 8;
// PR_GET_THP_DISABLE's answer before declineHugePages(); -1 before any call.
int hugePagesDeclinedBefore = -1;

// An object whose code the loader patched in place (text relocations) holds private copies of
// those pages in its read-only segments: they must stay.
bool patchesItsCode(const dl_phdr_info& object) {
  for (int i = 0; i < object.dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = object.dlpi_phdr[i];
    if (header.p_type != PT_DYNAMIC) continue;
    const auto* entry = reinterpret_cast<const ElfW(Dyn)*>(object.dlpi_addr + header.p_vaddr);
    for (; entry->d_tag != DT_NULL; ++entry) {
      if (entry->d_tag == DT_TEXTREL) return true;
      if (entry->d_tag == DT_FLAGS && (entry->d_un.d_val & DF_TEXTREL)) return true;
    }
  }
  return false;
}

using AddressRanges = std::vector<std::pair<uintptr_t, uintptr_t>>;

// Read-only mappings that hold private pages all the same: a debugger's breakpoints and the
// kernel's probes are written into copies of the code pages they patch.
AddressRanges patchedMappings() {
  AddressRanges patched;
  std::ifstream maps("/proc/self/smaps");
  std::pair<uintptr_t, uintptr_t> mapping{0, 0};
  bool writable = false;
  for (std::string line; std::getline(maps, line);) {
    if (line.rfind("Anonymous:", 0) == 0) {
      if (!writable && std::strtoul(line.c_str() + 10, nullptr, 10) > 0) patched.push_back(mapping);
      continue;
    }
    const auto dash = line.find('-'), space = line.find(' ');
    if (dash == std::string::npos || space == std::string::npos || dash > space || line.size() < space + 3) continue;
    char* end = nullptr;
    mapping.first = std::strtoul(line.c_str(), &end, 16);
    if (end != line.c_str() + dash) continue;
    mapping.second = std::strtoul(line.c_str() + dash + 1, nullptr, 16);
    writable = line[space + 2] == 'w';
  }
  return patched;
}

struct Release {
  uintptr_t pageSize;
  AddressRanges patched;
};

// Called with the loader's lock held, so no object comes or goes meanwhile. The object's program
// headers lie in its first read-only page: all are read before any page goes, else reading the
// next one would fault that page and its neighbours straight back in.
int releaseReadOnlySegments(dl_phdr_info* object, size_t, void* data) {
  const auto& release = *static_cast<const Release*>(data);
  const uintptr_t pageSize = release.pageSize;
  // The kernel's own vDSO is no file's page.
  if (object->dlpi_addr == ::getauxval(AT_SYSINFO_EHDR) || patchesItsCode(*object)) return 0;
  std::array<std::pair<uintptr_t, uintptr_t>, 16> ranges;
  size_t count = 0;
  for (int i = 0; i < object->dlpi_phnum && count < ranges.size(); ++i) {
    const ElfW(Phdr)& header = object->dlpi_phdr[i];
    if (header.p_type != PT_LOAD || (header.p_flags & PF_W)) continue;
    // Only pages wholly inside the segment: one it shares with a writable neighbour may hold
    // that neighbour's private data.
    const uintptr_t start = object->dlpi_addr + header.p_vaddr;
    const uintptr_t first = (start + pageSize - 1) & ~(pageSize - 1);
    const uintptr_t end = (start + header.p_memsz) & ~(pageSize - 1);
    bool patched = false;
    for (const auto& [from, to] : release.patched) patched = patched || (from < end && first < to);
    if (end > first && !patched) ranges[count++] = {first, end};
  }
  for (size_t i = 0; i < count; ++i)
    ::madvise(reinterpret_cast<void*>(ranges[i].first), ranges[i].second - ranges[i].first, MADV_DONTNEED);
  return 0;
}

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

void releaseCodePages() {
  Release release{static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE)), patchedMappings()};
  ::dl_iterate_phdr(releaseReadOnlySegments, &release);
}

}  // namespace kelo::Memory
