#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "link/core/session/TargetBitrate.h"

namespace kk_link::cc {

using Time = std::chrono::nanoseconds;  // transport timestamps

// What a bulk controller reports: its window and three optional figures, and a pacing rate.
struct CcMetrics {
  uint64_t window = 0;
  std::optional<uint64_t> ssthresh;
  std::optional<uint64_t> bandwidthBps;
  std::optional<uint64_t> minRttUs;
  std::optional<uint64_t> pacingBps;
};

struct RttEstimate {
  std::optional<Time> smoothed;
  Time latest{0};
};

// The transport's own controller that MediaCc wraps. The transport here keeps BBRv2 inside;
// the live adapter reads it through this view.
class BulkController {
 public:
  virtual ~BulkController() = default;
  virtual void on_sent(Time /*now*/, uint64_t /*bytes*/) {}
  virtual void on_ack(Time /*now*/, Time /*sent*/, uint64_t /*bytes*/, bool /*appLimited*/, const RttEstimate&) {}
  virtual void on_congestion(Time /*now*/, Time /*sent*/, bool /*persistent*/) {}
  virtual void on_lost(uint64_t /*bytes*/) {}
  virtual void on_mtu(uint16_t /*mtu*/) {}
  virtual uint64_t window() const = 0;
  virtual uint64_t initial_window() const = 0;
  virtual CcMetrics metrics() const = 0;
  virtual std::unique_ptr<BulkController> clone() const = 0;
  virtual std::string debug() const { return "Bulk"; }
};

// Ties the transport's congestion control to the media target: while video is open the
// window is the media window alone; otherwise the larger of it and the bulk window. Pacing
// never goes below the target.
class MediaCc {
 public:
  static constexpr Time kStartRtt = std::chrono::milliseconds(333);

  MediaCc(TargetBitrate target, uint16_t mtu, std::unique_ptr<BulkController> bulk);

  void on_sent(Time now, uint64_t bytes) { bulk_->on_sent(now, bytes); }
  void on_ack(Time now, Time sent, uint64_t bytes, bool appLimited, const RttEstimate& rtt);
  void on_congestion(Time now, Time sent, bool persistent);
  void on_lost(uint64_t bytes) { bulk_->on_lost(bytes); }
  void on_mtu(uint16_t mtu);

  // Twice the bandwidth-delay product of the target, at least 16 datagrams.
  uint64_t media_window(Time rtt) const;
  uint64_t window() const;
  uint64_t initial_window() const;
  CcMetrics metrics() const;
  // The pacing rate in bits per second: never below the target.
  uint64_t pacing_bps() const { return metrics().pacingBps.value_or(1); }
  MediaCc clone() const;
  // Moves the controller to another cell (a server connection, once its media sender exists);
  // the round-trip floor not yet taken goes along.
  void rebind(TargetBitrate target);

  Time srtt() const { return srtt_; }
  uint16_t mtu() const { return mtu_; }
  const TargetBitrate& target() const { return target_; }
  BulkController& bulk() { return *bulk_; }
  std::string debug() const;

 private:
  TargetBitrate target_;
  uint16_t mtu_;
  Time srtt_ = kStartRtt;
  std::unique_ptr<BulkController> bulk_;
};

}  // namespace kk_link::cc
