#pragma once

#include <cstdint>

#include "link/media/wire/Bytes.h"

namespace kk_link_media::rate {

// The rate section of the sender's configuration. Times in microseconds, rates in bits/s.
struct RateConfig {
  uint64_t startBps = 3'500'000;
  uint64_t minBps = 300'000;
  uint64_t maxBps = 20'000'000;
  uint64_t highMaxBps = 40'000'000;
  Micros keyframeGraceUs = 1'500'000;
  double decreaseFactor = 0.85;
  double increasePerSec = 0.08;
  double startupIncreasePerSec = 0.5;
  double startupMinUse = 0.25;
  double ceilingFactor = 0.9;
  Micros ceilingHoldUs = 30'000'000;
  Micros longCeilingHoldUs = 120'000'000;
  Micros ceilingQuietUs = 10'000'000;
  Micros ceilingReuseUs = 2'000'000;
  double minUse = 0.5;
  Micros sentWindowUs = 1'000'000;
  double lossThreshold = 0.1;
  Micros lossWindowUs = 1'000'000;
  Micros lossIntervalUs = 1'000'000;
  Micros lossBinUs = 500'000;
  Micros lossHistoryUs = 20'000'000;
  double lossMargin = 0.05;
  double rateRatio = 1.2;
  double heavyLoss = 0.4;
  double severeCutFactor = 0.75;
  Micros severeHoldUs = 5'000'000;
  int64_t spacedGapUs = 5'000;
  Micros reportHistoryUs = 2'000'000;
  Micros groupUs = 5'000;
  uint64_t trendWindow = 20;
  double trendSmoothing = 0.9;
  double trendGain = 4.0;
  Micros receiveWindowUs = 500'000;
  Micros deliveryBucketUs = 200'000;
  Micros deliveryHistoryUs = 3'000'000;
  double pacingBoost = 1.8;
  double peakPacingFactor = 1.1;
  Micros peakValidUs = 30'000'000;
  Micros recentOwdUs = 200'000;
  Micros delayHistoryUs = 10'000'000;
  Micros queueFloorUs = 15'000;
  Micros congestionFloorUs = 30'000;
  Micros congestionPersistUs = 250'000;
  double jitterFactor = 1.5;
  Micros minRttSpreadUs = 5'000;
  Micros rttSlackUs = 10'000;
  Micros recentRttUs = 100'000;
  uint32_t minPackets = 40;
};

// One transmitted datagram as a transport report saw it.
struct PacketResult {
  bool received = false;
  Micros arrivalUs = 0;
  uint64_t seq = 0;
  Micros sendUs = 0;
  uint32_t size = 0;
};

}  // namespace kk_link_media::rate
