#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <stdexcept>
#include <vector>

#include "link/media/rate/RateConfig.h"
#include "link/media/rate/TargetRate.h"

namespace kk_link_media::rate {

enum class LossClass { none, congestion, random, unexplained };
enum class Detector { normal, overusing, underusing };

struct LossResult {
  bool significant = false;
  double share = 0;
  LossClass cls = LossClass::none;
  bool learned = false;
  double value = 0;
};

struct ReportSample {
  Micros time;
  uint32_t received;
  uint32_t lost;
};

struct LossBin {
  Micros start;
  uint64_t sentBytes;
  uint32_t received;
  uint32_t lost;
};

struct OwdBucket {
  Micros start;
  int64_t min;
  int64_t max;
};

// The media target bitrate of a session, driven by transport reports. The first half of the
// class (signals: records, delay trend, queue delay, jitter, loss classes, rates) turns reports
// into figures; the second half decides cuts and growth from them.
class RateController {
 public:
  // Refuses minBps above maxBps with the message "min > max. min = {min}, max = {max}".
  explicit RateController(const RateConfig& config);

  // --- inputs
  void on_sent(Micros now, uint32_t size);
  void on_feedback(Micros now, const std::vector<PacketResult>& packets);
  void set_network(Micros now, uint8_t kind);
  void on_persistent_congestion(Micros now);
  void set_rtt(Micros rtt) { rttUs_ = std::max<Micros>(rtt, 1000); }
  void add_rtt_floor(Micros now, Micros rtt);
  void set_last_keyframe(Micros now) { lastKeyframeUs_ = now; }

  // --- readers
  double target() const { return target_; }
  const SharedTargetRate& cell() const { return cell_; }
  const RateConfig& config() const { return cfg_; }
  std::optional<Micros> queue_delay() const;
  Micros jitter() const;
  LossResult classify_loss(Micros now) const;
  uint64_t sent_rate(Micros now);
  uint64_t received_rate() const;
  std::optional<uint64_t> delivered_max() const;
  std::optional<double> delivered_peak_bps() const { return peakBps_; }
  std::optional<Micros> delivered_peak_until() const { return peakUntil_; }
  const std::deque<ReportSample>& report_samples() const { return reports_; }
  uint64_t total_received() const { return totalReceived_; }
  uint64_t total_lost() const { return totalLost_; }
  uint64_t rate_cuts() const { return rateCuts_; }
  uint64_t loss_cuts() const { return lossCuts_; }
  Detector detector() const { return state_; }
  std::optional<double> ceiling_bps() const { return ceilingBps_; }
  std::optional<Micros> ceiling_until() const { return ceilingUntil_; }
  Micros rtt() const { return rttUs_; }
  uint8_t network_kind() const { return networkKind_; }
  // Loss share of the report samples of the last reportHistoryUs, 0 without any.
  double recent_loss(Micros now) const;

  // --- decisions, exposed for tests
  void apply_decrease(Micros now, double rate, double reference);
  void increase(Micros now, Micros dt);
  // Capacity estimate from a sample in kbit/s; the divisor differs after congestion and overuse cuts.
  void capacity_update(double sampleKbps, bool afterCongestion);
  LossBin& loss_bin_mut(Micros t);
  const std::deque<OwdBucket>& owd_buckets() const { return owd_; }

 private:
  struct Group {
    Micros firstSend, lastSend, arrival;
  };
  void update_signals(Micros now, const std::vector<PacketResult>& packets);
  void group_packet(Micros s, Micros a);
  void complete_group(const Group& c, const Group& p);
  Micros floor_of(Micros f) const;
  uint64_t upper() const;
  Micros ceiling_hold() const;
  void publish();
  void overuse_reaction(Micros now);
  bool delay_falling() const;
  double ratio(Micros now);

  RateConfig cfg_;
  double target_;
  SharedTargetRate cell_;
  uint8_t networkKind_ = 0;
  Micros rttUs_ = 100'000;
  std::optional<Micros> lastFeedbackUs_, lastDecreaseUs_;
  std::optional<double> ceilingBps_;
  std::optional<Micros> ceilingUntil_;
  std::optional<Micros> congestedSinceUs_;
  bool overuseCutDone_ = false;
  std::optional<Micros> lastKeyframeUs_, lossCheckSinceUs_;
  LossClass lossClass_ = LossClass::none;
  std::optional<double> randomLossLevel_;
  std::optional<Micros> severeHoldUntilUs_;
  std::optional<double> capacityKbps_;
  double capacityDev_ = 0;
  std::optional<double> peakBps_;
  std::optional<Micros> peakUntil_;
  uint64_t rateCuts_ = 0, lossCuts_ = 0;

  // signal state
  std::deque<std::pair<Micros, uint32_t>> sent_;
  uint64_t sentBytes_ = 0;
  std::deque<LossBin> bins_;
  std::deque<ReportSample> reports_;
  uint64_t totalReceived_ = 0, totalLost_ = 0;
  struct PatternSample {
    Micros time;
    uint32_t sn, sl, bn, bl;
  };
  std::deque<PatternSample> patterns_;
  std::optional<std::pair<uint64_t, Micros>> lastSeq_;
  std::deque<OwdBucket> owd_;
  std::deque<std::pair<Micros, uint32_t>> received_;
  uint64_t receivedBytes_ = 0;
  std::deque<std::pair<Micros, uint64_t>> delivered_;
  std::deque<std::pair<Micros, Micros>> rttFloor_;
  std::optional<Group> current_, previous_;
  bool previousCounts_ = false;
  std::optional<Micros> firstGroupArrival_;
  std::deque<std::pair<double, double>> points_;
  double accumulated_ = 0, smoothed_ = 0;
  uint32_t deltaCount_ = 0;
  double trend_ = 0, modifiedTrend_ = 0, previousTrend_ = 0;
  Detector state_ = Detector::normal;
  double threshold_ = 12.5;
  double overuseTime_ = -1;
  uint32_t overuseCount_ = 0;
  std::optional<Micros> lastThresholdUpdate_;
};

}  // namespace kk_link_media::rate
