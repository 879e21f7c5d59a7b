#include "base/system/Memory.h"

#include "support/InForkedChild.h"

#include <gtest/gtest.h>

#include <link.h>
#include <malloc.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace kelo {
namespace {

#if !defined(KELO_SANITIZE) && !defined(KELO_TSAN)
constexpr size_t mebibyte = 1024 * 1024;

size_t mappedBytes() { return ::mallinfo2().hblkhd; }

long anonymousKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("RssAnon:", 0) == 0) return std::strtol(line.c_str() + 8, nullptr, 10);
  return -1;
}

// A crowd of connection threads, each allocating its small buffers while all are alive, then
// gone; exits 0 when the trimmed process holds no more than 2 MiB of their memory (of some 25 MiB).
[[noreturn]] void crowdThenTrim() {
  Memory::limitArenas();
  long before = anonymousKiB();
  constexpr int threads = 400;
  std::latch allAlive(threads);
  std::vector<std::thread> crowd;
  for (int i = 0; i < threads; ++i) {
    crowd.emplace_back([&] {
      std::vector<void*> blocks;
      for (int b = 0; b < 160; ++b) {
        blocks.push_back(std::malloc(400));
        std::memset(blocks.back(), 1, 400);
      }
      allAlive.arrive_and_wait();
      for (void* block : blocks) std::free(block);
    });
  }
  for (auto& thread : crowd) thread.join();
  Memory::returnFreed();
  long kept = anonymousKiB() - before;
  std::fprintf(stderr, "kept %ld KiB\n", kept);
  std::_Exit(kept <= 2048 ? 0 : 1);
}
#endif

TEST(Memory, LargeBlocksKeepTheirOwnMappingsAfterALargerOneIsFreed) {
#if defined(KELO_SANITIZE) || defined(KELO_TSAN)
  GTEST_SKIP() << "the sanitizers bring their own allocator, which mallopt does not steer";
#else
  Memory::fixMmapThreshold();
  // Freeing a mapped 8 MiB block would otherwise raise the threshold past 1 MiB, and the next
  // 1 MiB block would come from the heap and stay there once freed.
  void* large = std::malloc(8 * mebibyte);
  ASSERT_NE(large, nullptr);
  std::memset(large, 1, 8 * mebibyte);
  std::free(large);

  size_t before = mappedBytes();
  void* block = std::malloc(mebibyte);
  ASSERT_NE(block, nullptr);
  EXPECT_GE(mappedBytes(), before + mebibyte);
  std::free(block);
  EXPECT_EQ(mappedBytes(), before);
  Memory::returnFreed();
#endif
}

// In a process of its own (its heaps as a fresh one's): glibc never removes a heap, so the
// heaps a crowd made stay for the life of the process.
TEST(Memory, ACrowdOfThreadsLeavesLittleOfItsMemoryOnceTrimmed) {
#if defined(KELO_SANITIZE) || defined(KELO_TSAN)
  GTEST_SKIP() << "the sanitizers bring their own allocator, which mallopt does not steer";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(crowdThenTrim(), ::testing::ExitedWithCode(0), "kept");
#endif
}

long fileBackedKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("RssFile:", 0) == 0) return std::strtol(line.c_str() + 8, nullptr, 10);
  return -1;
}

// Every 64th byte of the object's read-only segments, summed into `out`. Unchecked by
// AddressSanitizer: the segments hold the poisoned gaps it leaves between constants.
__attribute__((no_sanitize("address"))) int sumReadOnlySegments(dl_phdr_info* object, size_t, void* out) {
  if (object->dlpi_addr == ::getauxval(AT_SYSINFO_EHDR)) return 0;
  for (int i = 0; i < object->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = object->dlpi_phdr[i];
    if (header.p_type != PT_LOAD || (header.p_flags & PF_W)) continue;
    const auto* bytes = reinterpret_cast<const volatile uint8_t*>(object->dlpi_addr + header.p_vaddr);
    for (size_t at = 0; at < header.p_memsz; at += 64) *static_cast<uint64_t*>(out) += bytes[at] * (at | 1);
  }
  return 0;
}

uint64_t readOnlySegmentsSum() {
  uint64_t sum = 0;
  ::dl_iterate_phdr(sumReadOnlySegments, &sum);
  return sum;
}

int writtenAtStart = 1;
// Read-only data that the child patches as a debugger patches code.
alignas(8192) const unsigned char patchedData[8192] = {1};

// In a child of its own: its pages of code and read-only data, all resident after they were
// read, mostly go and read the same afterwards; the process's own written data stays, and so
// does a read-only page it patched.
TEST(Memory, CodePagesGoAndReadTheSameAfterwards) {
  int status = testing::inForkedChild([] {
    writtenAtStart = 42;
    auto* page = const_cast<volatile unsigned char*>(patchedData);
    void* mapped = const_cast<unsigned char*>(patchedData);
    if (::mprotect(mapped, 4096, PROT_READ | PROT_WRITE) != 0) return 5;
    page[0] = 7;
    ::mprotect(mapped, 4096, PROT_READ);
    const uint64_t before = readOnlySegmentsSum();
    const long resident = fileBackedKiB();
    Memory::releaseCodePages();
    const long released = fileBackedKiB();
    std::fprintf(stderr, "file-backed %ld KiB, then %ld KiB\n", resident, released);
    if (resident <= 0 || released > resident / 2) return 1;
    if (readOnlySegmentsSum() != before) return 2;
    if (writtenAtStart != 42 || page[0] != 7) return 3;
    std::string text = "still runs";
    return text.size() == 10 ? 0 : 4;
  });
  EXPECT_EQ(status, 0) << "1: too little went; 2: a read-only byte changed; 3: written or patched data lost";
}

int hugePagesDeclined() { return ::prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0); }

// Declined for the process and its children, and back as it was for a forked child that puts it
// back: allowed again when it was allowed, still declined when the process came declined.
TEST(Memory, HugePagesDeclinedForTheProcessAndPutBackForAForkedChild) {
  for (int before : {0, 1}) {
    int status = testing::inForkedChild([before] {
      if (::prctl(PR_SET_THP_DISABLE, before, 0, 0, 0) != 0) return 1;
      Memory::declineHugePages();
      if (hugePagesDeclined() != 1) return 2;
      if (testing::inForkedChild([] { return hugePagesDeclined() == 1 ? 0 : 1; }) != 0) return 3;
      return testing::inForkedChild([before] {
        Memory::restoreInForkedChild();
        return hugePagesDeclined() == before ? 0 : 1;
      }) == 0 ? 0 : 4;
    });
    EXPECT_EQ(status, 0) << "declined before: " << before;
  }
}

}  // namespace
}  // namespace kelo
