#pragma once

#include "server/video/flow/StreamNetProfile.h"
#include "server/video/flow/StreamReports.h"
#include "server/video/flow/StreamTuning.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace kelo {

// What the stream loop must do to its encoder.
struct StreamFlowAction {
  enum class Kind { bitrate, resolution };
  Kind kind = Kind::bitrate;
  int value = 0;  // kbit/s, or an index into the resolution ladder

  static StreamFlowAction bitrate(int kbps) { return {Kind::bitrate, kbps}; }
  static StreamFlowAction resolution(int index) { return {Kind::resolution, index}; }
  bool operator==(const StreamFlowAction&) const = default;
};

// Whether a picture may go now.
struct StreamFlowGate {
  enum class Kind { open, probe, wait };
  Kind kind = Kind::open;
  double until = 0;  // for wait: when to ask again

  static StreamFlowGate open() { return {Kind::open, 0}; }
  static StreamFlowGate probe() { return {Kind::probe, 0}; }
  static StreamFlowGate wait(double until) { return {Kind::wait, until}; }
  bool operator==(const StreamFlowGate&) const = default;
};

// Acknowledgement window, RTT statistics, queue-delay congestion control and bitrate steps of
// one acknowledged stream. Pure logic: every time is the caller's "now" in seconds. Not
// thread-safe; its StreamFlow guards it. The stream loop writes windowLimitedCount,
// lastWindowLimitedAt, probes, lastKeyAt and keyPending itself.
class StreamFlowController {
 public:
  struct Sent {
    uint64_t seq;
    double sentAt;
  };
  struct Sample {
    double at;
    double rtt;
  };
  struct SentBytes {
    double at;
    int64_t bytes;
  };
  struct Ceiling {
    int kbps;
    double until;
  };

  StreamFlowController(StreamTuning tuning, std::vector<int> widths,
                       std::optional<double> frameInterval);

  int window() const;
  std::optional<double> windowRTT() const;
  std::optional<double> minRTT() const;
  // Minimum RTT of the last qdWindow (before the newest sample) minus the overall minimum.
  std::optional<double> queueDelayMin() const;
  std::optional<StreamRTTSummary> rttSummary(double now, double span) const;

  std::vector<StreamFlowAction> apply(const StreamNetProfile& profile);
  std::optional<double> sentKbps(double now) const;
  void pictureSent(uint64_t seq, double at, std::optional<int64_t> bytes);
  StreamFlowGate gate(double now);
  bool contentLimited(double now) const;
  std::optional<double> stallDeadline() const;
  // True when the stall rule holds at `now`; then the window is switched off.
  bool applyStallRule(double now);
  std::vector<StreamFlowAction> ack(uint64_t seq, bool keyframe, double now);
  std::vector<StreamFlowAction> rttSample(double rtt, double now);

  // The highest bitrate an increase may reach now: the profile's and the tuning's cap,
  // lowered to an active ceiling.
  int increaseCap(double now) const;
  bool windowInForce() const { return acksStarted && !disabled; }

  StreamTuning tuning;
  std::vector<int> widths;
  int bitrateKbps;
  int resolutionIndex = 0;
  bool acksStarted = false;
  bool disabled = false;
  int reenables = 0;
  std::deque<Sent> outstanding;
  uint64_t lastAckSeq = 0;
  uint64_t lastSentSeq = 0;
  std::optional<double> lastAckAt;
  std::optional<double> lastPictureAt;
  std::optional<double> srtt;
  std::optional<double> latestRTT;
  std::deque<Sample> rttSamples;
  std::optional<double> congestedSince;
  std::optional<double> cleanSince;
  std::optional<double> lastIncreaseAt;
  std::optional<double> lastDecreaseAt;
  std::optional<double> lastResolutionChangeAt;
  std::optional<Ceiling> ceiling;
  std::optional<StreamNetProfile> profile;
  std::optional<std::deque<SentBytes>> sentBytes;
  std::optional<double> lastSampleAt;
  bool keyPending = false;
  std::optional<double> lastKeyAt;
  int windowLimitedCount = 0;
  std::optional<double> lastWindowLimitedAt;
  int heldSteps = 0;
  int probes = 0;
  int keyRequests = 0;
  int decreases = 0;
  int increases = 0;
  int climbs = 0;
  int acks = 0;
  std::optional<double> frameInterval;

 private:
  bool stallHolds(double now) const;
  // Drops acknowledged pictures up to `seq`; the send time of the newest one dropped.
  double removeAcknowledged(uint64_t seq);
  std::vector<StreamFlowAction> decrease(double now);
  std::optional<int> increase(double cleanSince, double now);
};

}  // namespace kelo
