#include "server/audio/stream/AudioClientQueue.h"

#include <gtest/gtest.h>

#include <future>

namespace kelo {
namespace {

AudioPacket packet(int64_t index) { return AudioPacket{index, 1000 + index, std::string(3, 'x'), false}; }

TEST(AudioClientQueue, KeepsTheNewest25AndCountsDrops) {
  AudioClientQueue queue;
  ManualClock clock;
  for (int i = 0; i < 26; ++i) queue.push(packet(i));
  EXPECT_EQ(queue.pending(), 25);
  EXPECT_EQ(queue.dropped(), 1);
  auto items = queue.popAll(clock, clock.now());
  ASSERT_EQ(items.size(), 25u);
  EXPECT_EQ(items.front().seq, 2u);
  EXPECT_EQ(items.back().seq, 26u);
  EXPECT_EQ(items.front().packet.index, 1);
  // Compaction keeps the order over many rounds.
  for (int i = 0; i < 100; ++i) queue.push(packet(100 + i));
  items = queue.popAll(clock, clock.now());
  ASSERT_EQ(items.size(), 25u);
  EXPECT_EQ(items.front().seq, 102u);
  EXPECT_EQ(items.back().seq, 126u);
  EXPECT_EQ(queue.dropped(), 76);
}

TEST(AudioClientQueue, ClosedQueues) {
  ManualClock clock;
  {
    SCOPED_TRACE("push after close changes nothing");
    AudioClientQueue queue;
    queue.close();
    queue.push(packet(0));
    EXPECT_EQ(queue.nextSeq(), 0u);
    EXPECT_EQ(queue.pending(), 0);
    EXPECT_TRUE(queue.popAll(clock, clock.now() + 100).empty());  // at once: no advance needed
  }
  {
    SCOPED_TRACE("what was pending is still handed out");
    AudioClientQueue queue;
    for (int i = 0; i < 3; ++i) queue.push(packet(i));
    queue.close();
    EXPECT_EQ(queue.popAll(clock, clock.now() + 100).size(), 3u);
    EXPECT_TRUE(queue.popAll(clock, clock.now() + 100).empty());
  }
}

TEST(AudioClientQueue, WaitsForAPacketOrTheDeadline) {
  ManualClock clock;
  AudioClientQueue queue;
  auto waiting = std::async(std::launch::async, [&] { return queue.popAll(clock, clock.now() + 0.5); });
  queue.push(packet(7));
  auto items = waiting.get();  // returns without the clock moving
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].packet.index, 7);

  auto empty = std::async(std::launch::async, [&, deadline = clock.now() + 0.5] { return queue.popAll(clock, deadline); });
  EXPECT_EQ(empty.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock.advance(0.5);
  EXPECT_TRUE(empty.get().empty());
}

}  // namespace
}  // namespace kelo
