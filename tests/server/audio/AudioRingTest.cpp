#include "server/audio/capture/AudioRing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

// Counts allocations made by a thread that asks for it, to show the IO path makes none. The
// sanitizers bring their own allocator, so there the count is not taken.
#if !defined(KELO_SANITIZE) && !defined(KELO_TSAN)
#define KELO_COUNT_ALLOCATIONS 1
// The replaced operators below allocate with malloc and free with free, as a pair; gcc sees
// only the free after inlining and takes it for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
namespace {
thread_local bool countAllocations = false;
thread_local int allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  if (countAllocations) ++allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#else
namespace {
thread_local bool countAllocations = false;
thread_local int allocations = 0;
}  // namespace
#endif

namespace kelo {
namespace {

using platform::AudioBuffer;

constexpr uint64_t second = 1'000'000'000;

// Frames numbered from `first` in interleaved stereo: left = n, right = -n.
std::vector<float> stereo(int frames, int first = 0) {
  std::vector<float> out;
  for (int k = 0; k < frames; ++k) {
    out.push_back(static_cast<float>(first + k));
    out.push_back(-static_cast<float>(first + k));
  }
  return out;
}

void writeStereo(AudioRing& ring, const std::vector<float>& samples, uint64_t host) {
  AudioBuffer buffer{samples.data(), static_cast<uint32_t>(samples.size() * 4), 2};
  ring.write(std::span<const AudioBuffer>(&buffer, 1), host);
}

TEST(AudioRing, OverflowKeepsTheNewestSecondAndCountsTheRest) {
  AudioRing ring(48000, 48000);
  for (int block = 0; block < 150; ++block) writeStereo(ring, stereo(480, block * 480), second + block * 10'000'000ull);
  EXPECT_EQ(ring.skipped(), 24000);
  std::vector<float> left(960), right(960);
  ASSERT_TRUE(ring.read(left.data(), right.data(), 960));
  EXPECT_EQ(left[0], 24000);
  EXPECT_EQ(right[0], -24000);
  EXPECT_EQ(left[959], 24959);
  // The last block's anchor counts among the frames the reader gets.
  auto anchor = ring.takeAnchor();
  ASSERT_TRUE(anchor);
  EXPECT_EQ(anchor->frame, 149 * 480 - 24000);
  EXPECT_FALSE(ring.takeAnchor());
}

TEST(AudioRing, BufferLayouts) {
  std::vector<float> a = {1, 2, 3, 4}, b = {5, 6, 7, 8}, shortB = {5, 6, 7};
  std::vector<float> quad = {1, 2, 3, 4, 5, 6, 7, 8};  // two frames of four channels
  struct Case {
    const char* name;
    std::vector<AudioBuffer> buffers;
    int frames;
    std::vector<float> left, right;
    AudioRing::Layout layout;
  };
  std::vector<Case> cases = {
      {"mono is duplicated", {{a.data(), 16, 1}}, 4, {1, 2, 3, 4}, {1, 2, 3, 4}, {1, 1}},
      {"two mono buffers are two channels", {{a.data(), 16, 1}, {b.data(), 16, 1}}, 4, {1, 2, 3, 4}, {5, 6, 7, 8}, {2, 1}},
      {"a short second buffer is not used", {{a.data(), 16, 1}, {shortB.data(), 12, 1}}, 4, {1, 2, 3, 4}, {1, 2, 3, 4}, {2, 1}},
      {"four channels give their first two", {{quad.data(), 32, 4}}, 2, {1, 5}, {2, 6}, {1, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioRing ring(100, 48000);
    ring.write(c.buffers, second);
    EXPECT_EQ(ring.callbacks(), 1);
    EXPECT_EQ(ring.layout(), c.layout);
    std::vector<float> left(c.frames), right(c.frames);
    ASSERT_TRUE(ring.read(left.data(), right.data(), c.frames));
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(right, c.right);
  }
}

TEST(AudioRing, IgnoresEmptyAndTooSmallBuffers) {
  AudioRing ring(100, 48000);
  std::vector<float> samples(2);
  ring.write({}, second);
  AudioBuffer six{samples.data(), 6, 2};
  ring.write(std::span<const AudioBuffer>(&six, 1), second);
  AudioBuffer missing{nullptr, 64, 2};
  ring.write(std::span<const AudioBuffer>(&missing, 1), second);
  EXPECT_EQ(ring.callbacks(), 0);
  EXPECT_FALSE(ring.takeAnchor());
}

TEST(AudioRing, ReadNeedsTheWholeBlock) {
  AudioRing ring(2000, 48000);
  writeStereo(ring, stereo(959), second);
  std::vector<float> left(960), right(960);
  EXPECT_FALSE(ring.read(left.data(), right.data(), 960));
  writeStereo(ring, stereo(1, 959), second + 1);
  ASSERT_TRUE(ring.read(left.data(), right.data(), 960));
  EXPECT_EQ(left[0], 0);  // nothing was consumed by the failed read
  EXPECT_EQ(left[959], 959);
}

TEST(AudioRing, FillsSilenceOnlyWhileTheTapIsIdle) {
  const uint64_t now = 100 * second;
  const uint64_t ms = 1'000'000;
  {
    SCOPED_TRACE("before any callback: the 20 ms before now - trail");
    AudioRing ring(48000, 48000);
    EXPECT_EQ(ring.fillSilence(now, 0.1, 0.025), 960);
    auto anchor = ring.takeAnchor();
    ASSERT_TRUE(anchor);
    EXPECT_EQ(anchor->frame, 0);
    EXPECT_EQ(anchor->hostTime, now - 25 * ms - 20 * ms);
    EXPECT_EQ(ring.silenceFrames(), 960);
  }
  {
    SCOPED_TRACE("within idle of the last callback: nothing");
    AudioRing ring(48000, 48000);
    writeStereo(ring, stereo(480), now - 99 * ms);
    EXPECT_EQ(ring.fillSilence(now, 0.1, 0.025), 0);
  }
  {
    SCOPED_TRACE("after 2 s without IO: only the last 20 ms");
    AudioRing ring(48000, 48000);
    writeStereo(ring, stereo(480), now - 2000 * ms);
    EXPECT_EQ(ring.fillSilence(now, 0.1, 0.025), 960);
  }
  {
    SCOPED_TRACE("idle, the block ending 60 ms before now - trail: 60 ms from its end");
    AudioRing ring(48000, 48000);
    uint64_t blockStart = now - 25 * ms - 60 * ms - 100 * ms;  // 4800 frames = 100 ms
    writeStereo(ring, stereo(4800), blockStart);
    ring.takeAnchor();
    int filled = ring.fillSilence(now, 0.1, 0.025);
    EXPECT_NEAR(filled, 2880, 1);
    auto anchor = ring.takeAnchor();
    ASSERT_TRUE(anchor);
    EXPECT_EQ(anchor->frame, 4800);
    EXPECT_EQ(anchor->hostTime, blockStart + 100 * ms);
  }
}

TEST(AudioRing, ATapThatStallsAndCatchesUpKeepsEveryFrameAtItsOwnTime) {
  // Block i (480 frames, frame values from i * 480 + 1) is dated t0 + i * 10 ms and comes at its
  // date, but blocks 10 to 44 are held up 350 ms by a stalled thread and come together with block
  // 45, their dates exact. The reader's passes (silence fill, then whole packets) go on for
  // `readerMs` of the stall; stalled longer, it wakes with the tap, its fill before the blocks.
  const uint64_t ms = 1'000'000;
  const uint64_t t0 = 100 * second;
  struct Case {
    const char* name;
    int readerMs;
    bool fillBeforeTheBlocks;
  };
  const Case cases[] = {
      {"the reader goes on through the stall", 350, false},
      {"the reader stalls for the last 200 ms too: its fill meets the blocks partly unread", 150, true},
      {"both stall at once: the whole fill is unread when the blocks come", 0, true},
      {"the reader wakes after the tap caught up: no silence", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioRing ring(48000, 48000);
    std::vector<float> heard;
    std::vector<float> left(960), right(960);
    auto pass = [&](uint64_t now, bool fill) {
      if (fill) ring.fillSilence(now, 0.1, 0.025);
      while (ring.read(left.data(), right.data(), 960)) heard.insert(heard.end(), left.begin(), left.end());
    };
    auto block = [&](int i, uint64_t cameAt) {
      auto samples = stereo(480, i * 480 + 1);
      AudioBuffer buffer{samples.data(), static_cast<uint32_t>(samples.size() * 4), 2};
      ring.write(std::span<const AudioBuffer>(&buffer, 1), t0 + static_cast<uint64_t>(i) * 10 * ms, cameAt);
    };
    for (int i = 0; i < 10; ++i) {
      block(i, t0 + static_cast<uint64_t>(i) * 10 * ms);
      pass(t0 + static_cast<uint64_t>(i) * 10 * ms, true);
    }
    for (int at = 0; at < c.readerMs; at += 10) pass(t0 + static_cast<uint64_t>(100 + at) * ms, true);
    const uint64_t burst = t0 + 450 * ms;
    if (c.fillBeforeTheBlocks) ring.fillSilence(burst, 0.1, 0.025);
    for (int i = 10; i <= 45; ++i) block(i, burst);
    auto anchor = ring.takeAnchor();
    pass(burst, true);
    for (int i = 46; i < 80; ++i) {
      block(i, t0 + static_cast<uint64_t>(i) * 10 * ms);
      pass(t0 + static_cast<uint64_t>(i) * 10 * ms, true);
    }

    // Every frame heard is silence or the tap's own frame of that time; the sound goes on
    // after the stall, frame for frame the tap's 800 ms, and the latest block's date fits the
    // frames before it.
    ASSERT_EQ(heard.size(), 80u * 480);
    int misplaced = 0;
    for (size_t p = 0; p < heard.size(); ++p) misplaced += heard[p] != 0 && heard[p] != static_cast<float>(p + 1);
    EXPECT_EQ(misplaced, 0);
    EXPECT_EQ(heard[36'000], 36'001);
    ASSERT_TRUE(anchor);
    EXPECT_NEAR(static_cast<double>(anchor->hostTime - t0), static_cast<double>(anchor->frame) * 1e9 / 48000, 21'000);
    EXPECT_EQ(ring.skipped(), 0);
  }
}

TEST(AudioRing, TheIOPathAllocatesNothing) {
#if !defined(KELO_COUNT_ALLOCATIONS)
  GTEST_SKIP() << "the sanitizers' allocator cannot be counted";
#endif
  AudioRing ring(48000, 48000);
  AudioSemaphore wake;
  ring.wake = &wake;
  auto samples = stereo(480);
  AudioBuffer buffer{samples.data(), static_cast<uint32_t>(samples.size() * 4), 2};
  allocations = 0;
  countAllocations = true;
  for (int i = 0; i < 300; ++i) audioIOProc(&ring, std::span<const AudioBuffer>(&buffer, 1), std::nullopt, second + i);
  countAllocations = false;
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(ring.callbacks(), 300);
}

}  // namespace
}  // namespace kelo
