#pragma once

#include "base/text/Json.h"
#include "server/video/flow/StreamFlowController.h"
#include "server/video/flow/StreamNetProfile.h"
#include "server/video/flow/StreamNetQuality.h"
#include "server/video/flow/StreamReports.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kelo {

// One statistics record of a video stream: filled partly by the stream loop and partly from
// the flow controller by adapt().
struct StreamFlowSummary {
  std::optional<std::string> id;
  std::string codec;
  bool cursorClient = false;
  bool acks = false;
  bool windowActive = false;
  bool windowDisabled = false;
  int window = 0;
  int inFlight = 0;
  std::optional<int> bitrateKbps;
  int width = 0;
  std::optional<double> rttMinMs;
  std::optional<double> srttMs;
  int windowLimited = 0;
  int probes = 0;
  int keyFrames = 0;
  int keyRequests = 0;
  int64_t bytesPerSecond = 0;
  double partsPerSecond = 0;
  std::optional<double> encodeMs;
  std::optional<int64_t> lastKeyBytes;
  int drops = 0;
  std::optional<StreamPlayoutReport> phone;
  std::optional<StreamNetQuality> net;
  std::optional<StreamNetReport> netClient;
  int cursorParts = 0;
  bool adapted = false;
  std::optional<double> queueDelayMinMs;
  std::optional<int> ceilingKbps;
  int climbs = 0;
  int decreases = 0;
  int heldSteps = 0;
  std::optional<StreamNetProfile> profile;

  void adapt(const StreamFlowController& controller);
  Json json() const;
  std::string line() const;
};

}  // namespace kelo
