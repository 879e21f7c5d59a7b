#pragma once

#include "base/text/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelo {

// What a playing client reports about its network, audio and playout. Parsing is lenient:
// a member of the wrong type, out of range or of an unknown value counts as absent.

struct StreamNetReport {
  std::optional<std::string> route;  // "lan", "direct", "tunnel"
  std::optional<std::string> iface;  // "wifi", "cellular", "wired", "other"
  std::optional<std::string> radio;  // "5g", "lte", "3g", "other"
  std::optional<bool> expensive;
  std::optional<bool> constrained;  // low-data mode
  std::optional<double> inputRttP50Ms;
  std::optional<double> inputRttP90Ms;
  std::optional<int64_t> inputRttSamples;
  std::optional<double> rxKbps;
  std::optional<int64_t> failures;

  // Nothing unless `value` is an object.
  static std::optional<StreamNetReport> fromJson(const Json& value);
  Json json() const;
  bool operator==(const StreamNetReport&) const = default;
};

struct StreamAudioReport {
  std::optional<double> outputMs;
  std::optional<double> ioMs;
  std::optional<bool> bluetooth;
  std::optional<double> depthMs;
  std::optional<double> bufferedMs;
  std::optional<double> addedMs;
  std::optional<double> skewMs;
  std::optional<double> floorMs;
  std::optional<int64_t> underruns;
  std::optional<int64_t> late;
  std::optional<int64_t> concealed;
  std::optional<int64_t> cuts;
  std::optional<double> stretchMs;
  std::optional<double> kbps;

  static std::optional<StreamAudioReport> fromJson(const Json& value);
  Json json() const;
  std::string compactLine() const;
  // Counters and stretch add up; everything else is the newer report's.
  StreamAudioReport merged(const StreamAudioReport& newer) const;
  bool operator==(const StreamAudioReport&) const = default;
};

struct StreamPlayoutReport {
  std::string mode;  // "smooth" or "latency"
  std::optional<double> fps;
  std::optional<double> gapP50Ms;
  std::optional<double> gapP90Ms;
  std::optional<double> arrivalGapP50Ms;
  std::optional<double> arrivalGapP90Ms;
  std::optional<double> hitchesPerSec;
  std::optional<double> bufferMs;
  std::optional<double> droppedPerSec;
  std::optional<double> decodeMs;
  std::optional<double> refreshHz;
  std::optional<double> paceMs;
  std::optional<double> bufferCapMs;
  std::optional<double> stall150PerSec;
  std::optional<double> stall300PerSec;
  std::optional<double> jitterP95Ms;
  std::optional<double> touchBufferMs;
  std::optional<StreamNetReport> net;
  std::optional<StreamAudioReport> audio;

  // Nothing unless `value` is an object with a valid "mode".
  static std::optional<StreamPlayoutReport> fromJson(const Json& value);
  Json json() const;
  std::string compactLine() const;
  bool operator==(const StreamPlayoutReport&) const = default;
};

struct StreamRTTSummary {
  double minMs = 0;
  double p50Ms = 0;
  double p90Ms = 0;
  int samples = 0;

  // Minimum and nearest-rank percentiles; nothing for no samples.
  static std::optional<StreamRTTSummary> fromMs(std::vector<double> ms);
  bool operator==(const StreamRTTSummary&) const = default;
};

// Nearest rank: the value at index min(n - 1, max(ceil(q * n) - 1, 0)) of sorted values.
double nearestRank(const std::vector<double>& sorted, double q);

// x rounded to one decimal, halves away from zero.
double roundOneDecimal(double x);

}  // namespace kelo
