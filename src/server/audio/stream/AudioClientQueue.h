#pragma once

#include "base/async/Clock.h"
#include "server/audio/stream/AudioPacket.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace kelo {

// The packets waiting for one subscriber: the newest 25, so that a slow reader never slows
// the capture; older ones are dropped and counted.
class AudioClientQueue {
 public:
  static constexpr int capacity = 25;

  struct Item {
    uint64_t seq = 0;  // from 1, counting dropped items too
    AudioPacket packet;
    bool operator==(const Item&) const = default;
  };

  AudioClientQueue();

  void push(AudioPacket packet);
  // Everything pending, oldest first; waits until something is pending, the queue is closed
  // or `deadline` (uptime seconds on `clock`) passes.
  std::vector<Item> popAll(Clock& clock, double deadline);
  void close();

  bool closed() const;
  int dropped() const;
  int pending() const;
  uint64_t nextSeq() const;

 private:
  mutable std::mutex lock_;
  std::condition_variable cond_;
  std::vector<Item> items_;
  size_t head_ = 0;
  uint64_t nextSeq_ = 0;
  bool closed_ = false;
  int dropped_ = 0;
};

}  // namespace kelo
