#pragma once

#include "server/audio/RunningMedian.h"

#include <mutex>
#include <optional>

namespace kelo {

// The capture latency of the registered video stream, for the audio-to-video offset: a
// running median over the owner's last 120 samples.
class VideoCaptureLatency {
 public:
  static constexpr size_t windowSize = 120;

  struct Reading {
    std::optional<double> median;
    size_t count = 0;
  };

  VideoCaptureLatency() = default;
  static VideoCaptureLatency& shared();

  // Makes `owner` the stream whose samples count; its first sample empties the window.
  void registerOwner(const void* owner);
  // Ignores values that are negative, not finite or above 1000 ms, and other streams' samples.
  void note(const void* owner, double ms);
  std::optional<double> median() const { return reading().median; }
  // The median and the sample count under one lock.
  Reading reading() const;

 private:
  mutable std::mutex lock_;
  const void* owner_ = nullptr;
  bool ownerSampled_ = false;
  RunningMedian window_{windowSize};
};

}  // namespace kelo
