#include "link/core/session/MediaCc.h"

#include <algorithm>
#include <limits>

namespace kk_link::cc {

MediaCc::MediaCc(TargetBitrate target, uint16_t mtu, std::unique_ptr<BulkController> bulk)
    : target_(std::move(target)), mtu_(mtu), bulk_(std::move(bulk)) {}

void MediaCc::rebind(TargetBitrate target) {
  if (auto floor = target_.take_rtt_floor()) target.offer_rtt_sample(*floor);
  target_ = std::move(target);
}

uint64_t MediaCc::media_window(Time rtt) const {
  double t = double(target_.get());
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(rtt);
  double s = double(whole.count()) + double((rtt - whole).count()) / 1e9;
  double bdp2 = t * 2 * 0.125 * s;
  uint64_t bytes;
  if (!(bdp2 > 0)) bytes = 0;
  else if (bdp2 >= 18446744073709551615.0) bytes = std::numeric_limits<uint64_t>::max();
  else bytes = uint64_t(bdp2);
  return std::max<uint64_t>(16 * uint64_t(mtu_), bytes);
}

uint64_t MediaCc::window() const {
  uint64_t w = media_window(srtt_);
  uint64_t b = bulk_->window();
  return (b <= w || target_.video_active()) ? w : b;
}

uint64_t MediaCc::initial_window() const {
  uint64_t w = media_window(kStartRtt);
  uint64_t b = bulk_->initial_window();
  return (b <= w || target_.video_active()) ? w : b;
}

CcMetrics MediaCc::metrics() const {
  CcMetrics m = bulk_->metrics();
  uint64_t w = media_window(srtt_);
  CcMetrics out;
  if (m.window <= w || target_.video_active()) {
    out.window = w;
  } else {
    out = m;
  }
  uint64_t pacing = std::max(target_.own_bps(), target_.media_bps());
  if (m.pacingBps) pacing = std::max(pacing, *m.pacingBps);
  out.pacingBps = std::max<uint64_t>(pacing, 1);
  return out;
}

void MediaCc::on_ack(Time now, Time sent, uint64_t bytes, bool appLimited, const RttEstimate& rtt) {
  srtt_ = rtt.smoothed.value_or(rtt.latest);
  Time sample = std::max(now - sent, Time(0));
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(sample);
  uint64_t us = uint64_t(secs.count()) * 1'000'000 + uint64_t((sample - secs).count()) / 1000;
  target_.offer_rtt_sample(us);
  bulk_->on_ack(now, sent, bytes, appLimited, rtt);
}

void MediaCc::on_congestion(Time now, Time sent, bool persistent) {
  if (persistent) target_.on_persistent_congestion();
  bulk_->on_congestion(now, sent, persistent);
}

void MediaCc::on_mtu(uint16_t mtu) {
  mtu_ = mtu;
  bulk_->on_mtu(mtu);
}

MediaCc MediaCc::clone() const {
  MediaCc c(target_, mtu_, bulk_->clone());
  c.srtt_ = srtt_;
  return c;
}

std::string MediaCc::debug() const {
  return "MediaCc { target: " + target_.debug() + ", mtu: " + std::to_string(mtu_) +
         ", srtt: " + std::to_string(srtt_.count()) + "ns, bulk: " + bulk_->debug() + " }";
}

}  // namespace kk_link::cc
