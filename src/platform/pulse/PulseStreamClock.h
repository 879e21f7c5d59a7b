#pragma once

#include <cstdint>
#include <optional>

namespace kelo::platform {

// Dates a record stream's blocks by their place in the stream. A frame's host time is the
// time of the stream's frame 0 plus its index over the rate; that time of frame 0 is the
// earliest any block allows: a block cannot come before its last frame has sounded, and
// the promptest block says how soon after that blocks come. A late block (a busy machine)
// thus moves no date. The server's own latency figures cannot serve here: on a sink's
// monitor they are reckoned from when the sink will play, and jump by the sink's latency
// whenever a player comes or goes.
//
// The stream's own events (moved to another source, suspended, overflowed) break the count:
// restart() makes the next block begin a new reckoning. Without such an event, a block that
// comes more than 100 ms later than its place allows marks time the server lost without a
// word (a null sink that rendered far ahead before this stream came does that): a backlog
// would have come with it, so the reckoning moves to it at once. Blocks that all come later
// by more than 20 ms for half a second (the sound card's clock going slower than the host's)
// move it too.
class PulseStreamClock {
 public:
  explicit PulseStreamClock(double sampleRate) : nsPerFrame_(1e9 / sampleRate) {}

  // At `arrival` (CLOCK_MONOTONIC nanoseconds) `waiting` frames had come that are not dated
  // yet: all of them had sounded by then. Blocks read in one go are thus reckoned together.
  // Returns how many milliseconds the reckoning moved later (time the server lost), or 0.
  double arrived(uint64_t arrival, int64_t waiting);
  // The host time of the first of the next `frames` frames; after arrived().
  uint64_t date(int64_t frames);
  void restart();

  // Blocks later than the reckoning by more than this, all through one window, move it.
  static constexpr double windowSeconds = 0.5;
  static constexpr double moveAfterMs = 20;
  // A block later than its place by more than this moves the reckoning at once.
  static constexpr double lostAfterMs = 100;

 private:
  const double nsPerFrame_;
  int64_t position_ = 0;          // frames since the reckoning began
  std::optional<double> zero_;    // host time of frame 0 of the reckoning
  // The earliest frame-0 time the blocks of the current window allow, and when it began.
  std::optional<double> windowLeast_;
  double windowStart_ = 0;
};

}  // namespace kelo::platform
