#pragma once

#include "link/media/wire/Bytes.h"

namespace kk_link_media::video_rx {

// The receiver's video settings; each stream takes a copy when it opens.
struct VideoSettings {
  Micros waitMin = 60'000;
  Micros waitMax = 200'000;
  double waitRttFactor = 1.5;
  double lossyWaitRttFactor = 1.5;
  Micros lossyWaitMax = 600'000;
  double lossyFloor = 0.02;
  Micros longGapWindow = 10'000'000;
  Micros gapAllowanceMax = 150'000;
  double marginRttFactor = 1.2;
  double nackRttFactor = 1.2;
  Micros slack = 3'000;
  Micros answerGrace = 15'000;
  Micros lostRepeatAge = 500'000;
  Micros freezeThreshold = 200'000;
  double quietFactor = 3.0;
  Micros quietMin = 8'000;
  Micros quietMax = 30'000;
  double reorderGain = 0.2;
  Micros shortGapWindow = 2'000'000;
  Micros quietStretchMax = 60'000;
  Micros frameLifetimeMax = 1'000'000;
  uint32_t jumpMax = 8;
};

}  // namespace kk_link_media::video_rx
