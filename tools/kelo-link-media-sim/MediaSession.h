#pragma once

#include <vector>

#include "SimChannel.h"
#include "base/text/Json.h"
#include "link/media/client/ClientMedia.h"
#include "link/media/server/ServerMedia.h"

namespace kelo::mediasim {

struct SessionSettings {
  uint64_t seed = 1;
  Micros durationUs = 20'000'000;
  ChannelSettings down;  // sender to receiver
  ChannelSettings up;    // receiver to sender
  uint8_t networkKind = 0;
  double fps = 60;
  Micros audioIntervalUs = 20'000;
  size_t audioBytes = 120;
  Micros cursorIntervalUs = 33'000;
  Micros inputIntervalUs = 100'000;
};

struct SessionResult {
  uint64_t framesSent = 0, keyFrames = 0, recoveryFrames = 0, framesDelivered = 0, framesCorrupt = 0;
  uint64_t framesRepairedByFec = 0, framesRepairedByNack = 0;
  uint64_t audioSent = 0, audioDelivered = 0, audioRecovered = 0, cursorEvents = 0;
  uint64_t inputsSent = 0, inputsAcked = 0, inputsFailed = 0, inputsReceived = 0;
  uint64_t keyframeRequests = 0, recoveryRequests = 0;
  uint64_t datagramsDown = 0, datagramsUp = 0, bytesDown = 0;
  kk_link_media::stats::MediaStats receiver, sender;
  std::vector<std::pair<double, uint64_t>> targetPath;  // (seconds, target bps) once a second
  Json to_json() const;
};

// A media sender and receiver coupled through two seeded channels under a virtual clock,
// streaming synthetic frames, audio, cursor updates and input.
SessionResult run_session(const SessionSettings& settings);

}  // namespace kelo::mediasim
