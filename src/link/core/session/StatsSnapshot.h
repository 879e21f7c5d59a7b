#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/text/Json.h"
#include "link/core/endpoint/Path.h"

namespace kk_link::stats {

// Media figures a snapshot carries; every field optional. Counters only grow.
struct MediaStats {
  std::optional<double> lossPct;
  std::optional<uint64_t> mediaReceived;
  std::optional<uint64_t> mediaMissing;
  std::optional<uint64_t> fecRecovered;
  std::optional<uint64_t> nackRecovered;
  std::optional<uint64_t> nackSent;
  std::optional<uint64_t> lostFrames;
  std::optional<uint64_t> skippedFrames;
  std::optional<uint64_t> freezeCount;
  std::optional<uint64_t> freezeMs;
  std::optional<double> rateTargetMbps;
  std::optional<double> rateSentMbps;
  std::optional<uint64_t> rateCuts;
  std::optional<uint64_t> rateLossCuts;
  std::optional<double> jitterMs;
  std::optional<double> fps;
  std::optional<double> inputP50Ms;
  std::optional<double> inputP90Ms;
  std::optional<uint64_t> inputN;
  std::optional<double> audioLossPct;
  std::optional<uint32_t> audioRed;

  // What happened between `earlier` and this record (counters that went back give 0).
  MediaStats since(const MediaStats& earlier) const;
  // Each field present in `over` replaces this record's.
  MediaStats overlaid(const MediaStats& over) const;
  friend bool operator==(const MediaStats&, const MediaStats&) = default;
};

// One side's view of a session at one moment.
struct StatsSnapshot {
  path::PathKind path = path::PathKind::none;
  path::Iface iface = path::Iface::other;
  std::optional<std::string> remote;
  double rttMinMs = 0, rttP50Ms = 0, rttP90Ms = 0;
  uint64_t bytesSent = 0, bytesReceived = 0, packetsLost = 0;
  uint64_t datagramsSent = 0, datagramsReceived = 0, datagramDrops = 0;
  MediaStats media;

  // The "link.stats" control message.
  kelo::Json to_message() const;
  static std::optional<StatsSnapshot> from_message(const kelo::Json& message);
  // "direct wired rtt 1.2/1.5/3.0 ms loss 0.5 % …"
  std::string line() const;
  friend bool operator==(const StatsSnapshot&, const StatsSnapshot&) = default;
};

}  // namespace kk_link::stats
