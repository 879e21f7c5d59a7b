#include "base/system/Memory.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace kelo {
namespace {

#if !defined(KELO_SANITIZE) && !defined(KELO_TSAN)
constexpr size_t mebibyte = 1024 * 1024;

size_t mappedBytes() { return ::mallinfo2().hblkhd; }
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

}  // namespace
}  // namespace kelo
