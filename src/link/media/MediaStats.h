#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "link/media/wire/Bytes.h"

namespace kk_link_media::stats {

// Cumulative media statistics of one engine side; a side leaves the fields it does not
// measure absent or 0. Counters only grow over a session.
struct MediaStats {
  std::optional<double> lossPct;
  std::optional<uint64_t> targetBps;
  std::optional<double> jitterMs;
  std::optional<uint64_t> sentBps;
  std::optional<double> fps;
  std::optional<double> inputP50Ms;
  std::optional<double> inputP90Ms;
  std::optional<double> audioLossPct;
  Micros atUs = 0;
  uint64_t sentBytes = 0;
  uint64_t mediaReceived = 0;
  uint64_t mediaMissing = 0;
  uint64_t fecRecovered = 0;
  uint64_t nackRecovered = 0;
  uint64_t nackSent = 0;
  uint64_t retransmits = 0;
  uint64_t framesDelivered = 0;
  uint64_t lostFrames = 0;
  uint64_t skippedFrames = 0;
  uint64_t freezeCount = 0;
  uint64_t freezeMs = 0;
  uint64_t rateCuts = 0;
  uint64_t rateLossCuts = 0;
  uint64_t inputN = 0;
  std::optional<uint8_t> audioRed;

  // The figures of the time between an earlier record and this one.
  MediaStats since(const MediaStats& earlier) const;
};

// The sample at rank ceil(q × n) (1-based, clamped to [1, n]) of the sorted samples.
std::optional<double> percentile(const std::vector<double>& samples, double q);

}  // namespace kk_link_media::stats
