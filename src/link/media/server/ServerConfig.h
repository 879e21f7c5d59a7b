#pragma once

#include <utility>
#include <vector>

#include "link/media/fec/Fec.h"
#include "link/media/rate/RateConfig.h"

namespace kk_link_media::server {

// The media sender's configuration; the member defaults are the server's.
struct ServerConfig {
  std::vector<std::pair<uint64_t, double>> fpsLadder = {
      {3'500'000, 60}, {1'300'000, 30}, {700'000, 20}, {400'000, 15}, {0, 10}};
  double maxFps = 60.0;
  Micros frameRetentionUs = 600'000;
  double queueLimitFactor = 1.5;
  fec::FecPolicy fec;
  Micros requestIntervalUs = 1'000'000;
  Micros nackRecoveryIntervalUs = 500'000;
  double fpsRaiseFactor = 1.2;
  double frameIntervalFactor = 0.85;
  bool recoveryOnNack = false;
  rate::RateConfig rate;
  uint64_t mtu = 1200;
  Micros announceHoldUs = 200'000;
  // With loss measured, a frame's last shard goes once more this long after it when no other
  // video datagram follows (0: never); a frame of a single datagram always. A frame lost whole
  // is otherwise noticed only when the next one comes, a frame interval later, and only then
  // asked for again.
  Micros tailRepeatUs = 3'000;

  static ServerConfig defaults() { return {}; }
};

}  // namespace kk_link_media::server
