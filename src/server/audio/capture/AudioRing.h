#pragma once

#include "platform/AudioSystem.h"
#include "server/audio/capture/AudioSemaphore.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

namespace kelo {

// One second of stereo float samples between the audio server's IO thread (the writer) and
// the encode thread (the reader). It keeps the host time of the latest block (its anchor),
// counts what a slow reader lost, and fills silence while the tap delivers nothing, since a
// tap hands over no buffers while nothing plays.
class AudioRing {
 public:
  struct Anchor {
    int64_t frame = 0;  // read-stream index of the block's first frame
    uint64_t hostTime = 0;
    bool operator==(const Anchor&) const = default;
  };
  struct Layout {
    int buffers = 0;
    int channels = 0;
    bool operator==(const Layout&) const = default;
  };

  // After sound, a dated block this much later than the previous one's end is a loss.
  static constexpr double minGapSeconds = 0.005;

  AudioRing(int capacityFrames, double sampleRate);

  // IO thread only. Allocates nothing. A block dated by its tap comes with `cameAt`, and its
  // host time is when its first frame sounded, not when it came: the silence before it is
  // then cut or lengthened to end where the block begins (or, read already, the block's start
  // goes), so every frame keeps its place in time.
  void write(std::span<const platform::AudioBuffer> buffers, uint64_t hostTime,
             std::optional<uint64_t> cameAt = std::nullopt);
  // Encode thread only: copies `frames` frames when that many are there.
  bool read(float* left, float* right, int frames);
  // Frames of silence filled up to `trail` before now, once the tap has been idle for
  // `idle` seconds (or before its first callback).
  int fillSilence(uint64_t nowHost, double idle, double trail);

  std::optional<Anchor> takeAnchor();
  int callbacks() const;
  int64_t silenceFrames() const;
  Layout layout() const;
  int64_t skipped() const;
  int capacity() const { return capacity_; }

  // Signalled after every IO callback; set before the ring is handed to the IO thread.
  AudioSemaphore* wake = nullptr;

 private:
  void appended(int count, int64_t from, uint64_t hostTime);
  // Where a dated block goes: the frames of its start that silence was given out for already,
  // and the host time of the rest. The silence before it is made to end where it begins.
  struct Meeting {
    int64_t late;
    uint64_t at;
  };
  Meeting meet(uint64_t hostTime);
  void copyIn(const float* left, size_t leftStride, const float* right, size_t rightStride, int frames);

  const int capacity_;
  const double ticksPerSecond_;
  const double ticksPerFrame_;
  std::unique_ptr<float[]> left_;
  std::unique_ptr<float[]> right_;

  mutable std::mutex lock_;
  int64_t written_ = 0;
  int64_t readPos_ = 0;
  int64_t skipped_ = 0;
  std::optional<Anchor> anchor_;
  std::optional<uint64_t> endHost_;
  uint64_t lastIOHost_ = 0;
  int callbacks_ = 0;
  int64_t silenceFrames_ = 0;
  // Frames of silence filled since the latest IO block (the stand-in a dated block may cut).
  int64_t silenceTail_ = 0;
  Layout layout_;
};

// The IO procedure: the block's host time when the server gave one (a dated block), else
// `nowHost`; writes the block and wakes the reader.
void audioIOProc(AudioRing* ring, std::span<const platform::AudioBuffer> buffers,
                 std::optional<uint64_t> hostTime, uint64_t nowHost);

}  // namespace kelo
