// The signal half of the rate controller: what it records of sent datagrams and transport
// reports, and the figures it derives from them.
#include <algorithm>
#include <cmath>

#include "link/media/rate/RateController.h"
#include "link/media/rate/RttWindow.h"

namespace kk_link_media::rate {

using time::since;

namespace {
int64_t sdiff(uint64_t a, uint64_t b) { return int64_t(a - b); }
}  // namespace

void RateController::on_sent(Micros now, uint32_t size) {
  sent_.emplace_back(now, size);
  sentBytes_ += size;
  while (!sent_.empty() && since(now, sent_.front().first) > cfg_.sentWindowUs) {
    sentBytes_ -= sent_.front().second;
    sent_.pop_front();
  }
  loss_bin_mut(now).sentBytes += size;
}

LossBin& RateController::loss_bin_mut(Micros t) {
  Micros w = std::max<Micros>(cfg_.lossBinUs, 1);
  Micros b = t / w * w;
  if (!bins_.empty() && bins_.back().start >= b) {
    for (auto it = bins_.rbegin(); it != bins_.rend(); ++it)
      if (it->start <= b) return *it;
    return bins_.front();
  }
  bins_.push_back({b, 0, 0, 0});
  while (b - bins_.front().start > cfg_.lossHistoryUs) bins_.pop_front();
  return bins_.back();
}

void RateController::add_rtt_floor(Micros now, Micros rtt) {
  rttFloor_.emplace_back(now, rtt);
  while (!rttFloor_.empty() && since(now, rttFloor_.front().first) > cfg_.delayHistoryUs) rttFloor_.pop_front();
}

void RateController::update_signals(Micros now, const std::vector<PacketResult>& packets) {
  uint32_t received = 0, lost = 0, sn = 0, sl = 0, bn = 0, bl = 0;
  for (const PacketResult& p : packets) {
    if (lastSeq_ && p.seq == lastSeq_->first + 1) {
      bool spaced = sdiff(p.sendUs, lastSeq_->second) >= cfg_.spacedGapUs;
      (spaced ? sn : bn) += 1;
      if (!p.received) (spaced ? sl : bl) += 1;
    }
    lastSeq_ = {p.seq, p.sendUs};
    if (!p.received) {
      ++lost;
      loss_bin_mut(p.sendUs).lost += 1;
      continue;
    }
    loss_bin_mut(p.sendUs).received += 1;
    ++received;

    int64_t d = sdiff(p.arrivalUs, p.sendUs);
    Micros b = p.arrivalUs / 100'000 * 100'000;
    if (owd_.empty() || owd_.back().start < b) {
      owd_.push_back({b, d, d});
    } else {
      for (auto it = owd_.rbegin(); it != owd_.rend(); ++it) {
        if (it->start <= b) {
          it->min = std::min(it->min, d);
          it->max = std::max(it->max, d);
          break;
        }
      }
    }
    while (!owd_.empty() && b > owd_.front().start && b - owd_.front().start > cfg_.delayHistoryUs) owd_.pop_front();

    received_.emplace_back(p.arrivalUs, p.size);
    receivedBytes_ += p.size;

    Micros w = std::max<Micros>(cfg_.deliveryBucketUs, 1);
    Micros start = p.arrivalUs / w * w;
    if (delivered_.empty() || delivered_.back().first < start) {
      delivered_.emplace_back(start, p.size);
    } else if (delivered_.back().first == start) {
      delivered_.back().second += p.size;
    } else {
      for (auto& bucket : delivered_)
        if (bucket.first == start) bucket.second += p.size;
    }
    while (!delivered_.empty() && start > delivered_.front().first &&
           start - delivered_.front().first > cfg_.deliveryHistoryUs)
      delivered_.pop_front();

    group_packet(p.sendUs, p.arrivalUs);
  }

  if (!received_.empty()) {
    Micros newest = received_.back().first;
    while (!received_.empty() && since(newest, received_.front().first) > cfg_.receiveWindowUs) {
      receivedBytes_ -= received_.front().second;
      received_.pop_front();
    }
  }
  if (!packets.empty()) {
    patterns_.push_back({now, sn, sl, bn, bl});
    while (!patterns_.empty() && since(now, patterns_.front().time) > cfg_.lossHistoryUs) patterns_.pop_front();
    reports_.push_back({now, received, lost});
    totalReceived_ += received;
    totalLost_ += lost;
  }
  if (delivered_.size() >= 2 && peakBps_) {
    if (auto m = delivered_max(); m && double(*m) > *peakBps_) peakBps_ = double(*m);
  }
  Micros keep = std::max(cfg_.lossWindowUs, cfg_.reportHistoryUs);
  while (!reports_.empty() && since(now, reports_.front().time) > keep) reports_.pop_front();
}

void RateController::group_packet(Micros s, Micros a) {
  if (!current_) {
    current_ = Group{s, s, a};
    return;
  }
  Group& g = *current_;
  if (s < g.firstSend) return;  // reordered
  int64_t da = sdiff(a, g.arrival);
  int64_t ds = sdiff(s, g.firstSend);
  int64_t groupUs = int64_t(cfg_.groupUs);
  bool joins;
  if (da < 0 || da > groupUs)
    joins = ds <= groupUs;
  else
    joins = ds <= groupUs || da - sdiff(s, g.lastSend) < 0;
  if (joins) {
    g.lastSend = std::max(g.lastSend, s);
    g.arrival = std::max(g.arrival, a);
    return;
  }
  Group completed = g;
  std::optional<Group> prior = previous_;
  bool counted = previousCounts_;
  previous_ = completed;
  current_ = Group{s, s, a};
  previousCounts_ = true;
  if (prior && counted) complete_group(completed, *prior);
}

void RateController::complete_group(const Group& c, const Group& p) {
  double sendDelta = double(sdiff(c.lastSend, p.lastSend)) / 1000.0;
  double arrivalDelta = double(sdiff(c.arrival, p.arrival)) / 1000.0;
  if (arrivalDelta < 0 || std::abs(arrivalDelta - sendDelta) > 3000) {
    previousCounts_ = false;
    return;
  }
  deltaCount_ = std::min<uint32_t>(deltaCount_ + 1, 1000);
  accumulated_ += arrivalDelta - sendDelta;
  smoothed_ = cfg_.trendSmoothing * smoothed_ + (1 - cfg_.trendSmoothing) * accumulated_;
  if (!firstGroupArrival_) firstGroupArrival_ = c.arrival;
  size_t window = std::max<uint64_t>(cfg_.trendWindow, 2);
  points_.emplace_back(double(sdiff(c.arrival, *firstGroupArrival_)) / 1000.0, smoothed_);
  while (points_.size() > window) points_.pop_front();
  if (points_.size() == window) {
    double mx = 0, my = 0;
    for (auto& [x, y] : points_) mx += x, my += y;
    mx /= double(window);
    my /= double(window);
    double num = 0, den = 0;
    for (auto& [x, y] : points_) {
      num += (x - mx) * (y - my);
      den += (x - mx) * (x - mx);
    }
    if (den != 0) trend_ = num / den;
  }
  if (deltaCount_ < 2) {
    state_ = Detector::normal;
    return;
  }
  modifiedTrend_ = trend_ * double(std::min<uint32_t>(deltaCount_, 60)) * cfg_.trendGain;
  if (modifiedTrend_ > threshold_) {
    overuseTime_ = overuseTime_ < 0 ? sendDelta / 2 : overuseTime_ + sendDelta;
    overuseCount_ += 1;
    if (overuseTime_ > 10 && overuseCount_ > 1 && trend_ >= previousTrend_) {
      state_ = Detector::overusing;
      overuseTime_ = 0;
      overuseCount_ = 0;
    }
  } else {
    overuseTime_ = -1;
    overuseCount_ = 0;
    state_ = modifiedTrend_ < -threshold_ ? Detector::underusing : Detector::normal;
  }
  previousTrend_ = trend_;
  if (!lastThresholdUpdate_) lastThresholdUpdate_ = c.arrival;
  double mt = std::abs(modifiedTrend_);
  if (mt <= threshold_ + 15) {
    double k = mt < threshold_ ? 0.039 : 0.0087;
    double dt = std::min(double(std::max<int64_t>(sdiff(c.arrival, *lastThresholdUpdate_), 0)) / 1000.0, 100.0);
    threshold_ = std::clamp(threshold_ + (mt - threshold_) * k * dt, 6.0, 600.0);
  }
  lastThresholdUpdate_ = c.arrival;
}

std::optional<Micros> RateController::queue_delay() const {
  if (owd_.empty()) return std::nullopt;
  int64_t base = owd_.front().min;
  for (auto& b : owd_) base = std::min(base, b.min);
  Micros newestStart = owd_.back().start;
  int64_t recent = owd_.back().min;
  for (auto it = owd_.rbegin(); it != owd_.rend(); ++it) {
    if (newestStart - it->start >= cfg_.recentOwdUs) break;
    recent = std::min(recent, it->min);
  }
  Micros delay = Micros(std::max<int64_t>(recent - base, 0));

  std::optional<Micros> bound;
  if (!rttFloor_.empty() && !(lastFeedbackUs_ && *lastFeedbackUs_ > rttFloor_.back().first + 1'000'000)) {
    std::vector<Micros> v;
    for (auto& s : rttFloor_) v.push_back(s.second);
    std::sort(v.begin(), v.end());
    Micros low = v.front(), median = v[v.size() / 2];
    Micros newestT = rttFloor_.back().first;
    Micros rec = rttFloor_.back().second;
    for (auto it = rttFloor_.rbegin(); it != rttFloor_.rend(); ++it) {
      if (since(newestT, it->first) >= cfg_.recentRttUs) break;
      rec = std::min(rec, it->second);
    }
    Micros a = rec > low ? rec - low : 0;
    Micros b = std::max<Micros>(median - low, cfg_.minRttSpreadUs);
    bound = time::plus(a, b);
  }
  if (bound && delay > time::plus(*bound, cfg_.rttSlackUs)) return *bound;
  return delay;
}

Micros RateController::jitter() const {
  if (owd_.empty()) return 0;
  std::vector<int64_t> spreads;
  for (auto& b : owd_) spreads.push_back(b.max - b.min);
  std::sort(spreads.begin(), spreads.end());
  return Micros(spreads[spreads.size() / 2]);
}

Micros RateController::floor_of(Micros f) const {
  double j = std::round(std::max(cfg_.jitterFactor, 0.0) * double(jitter()));
  return std::max<Micros>(f, Micros(j));
}

LossResult RateController::classify_loss(Micros now) const {
  LossResult r;
  uint64_t rec = 0, lost = 0;
  for (auto it = reports_.rbegin(); it != reports_.rend(); ++it) {
    if (since(now, it->time) > cfg_.lossWindowUs) break;
    rec += it->received;
    lost += it->lost;
  }
  uint64_t n = rec + lost;
  double L = n >= 10 ? double(lost) / double(n) : 0;
  r.share = L;
  if (L <= cfg_.lossThreshold) return r;
  r.significant = true;
  if (L > cfg_.heavyLoss) {
    r.cls = LossClass::congestion;
    return r;
  }
  uint64_t Sn = 0, Sl = 0, Bn = 0, Bl = 0;
  for (auto& p : patterns_) Sn += p.sn, Sl += p.sl, Bn += p.bn, Bl += p.bl;
  if (Sn >= cfg_.minPackets && Bn >= cfg_.minPackets &&
      double(Bl) / double(Bn) - double(Sl) / double(Sn) > cfg_.lossMargin) {
    r.cls = LossClass::congestion;
    return r;
  }
  auto q = queue_delay();
  double jf = std::round(std::max(cfg_.jitterFactor, 0.0) * double(jitter()));
  bool rising = (q && double(*q) > std::max(double(cfg_.queueFloorUs), jf)) || state_ == Detector::overusing;

  // Rate comparison: loss that grows with the sending rate is congestion; loss that stays
  // put when the rate changes is the path's own.
  const LossBin* taken[2] = {nullptr, nullptr};
  int found = 0;
  auto it = bins_.rbegin();
  for (; it != bins_.rend() && found < 2; ++it) {
    bool complete = it->start + cfg_.lossBinUs <= now;
    if (complete && it->received + it->lost > 0) taken[found++] = &*it;
  }
  bool decided = false;
  if (found == 2) {
    uint64_t rr = taken[0]->received + taken[1]->received;
    uint64_t rl = taken[0]->lost + taken[1]->lost;
    uint64_t rb = taken[0]->sentBytes + taken[1]->sentBytes;
    if (rr + rl >= cfg_.minPackets) {
      double binSec = double(cfg_.lossBinUs) / 1e6;
      double ref = double(rb) * 8 / (2 * binSec);
      double p = double(rl) / double(rr + rl);
      uint64_t slowN = 0, slowL = 0, fastN = 0, fastL = 0;
      for (; it != bins_.rend(); ++it) {
        bool complete = it->start + cfg_.lossBinUs <= now;
        if (!complete || it->received + it->lost == 0) continue;
        double rate = double(it->sentBytes) * 8 / binSec;
        if (cfg_.rateRatio * rate <= ref) {
          slowN += it->received + it->lost;
          slowL += it->lost;
        } else if (ref * cfg_.rateRatio <= rate) {
          fastN += it->received + it->lost;
          fastL += it->lost;
        }
      }
      if (slowN >= cfg_.minPackets) {
        r.value = double(slowL + rl) / double(slowN + rr + rl);
        if (p - double(slowL) / double(slowN) > cfg_.lossMargin) {
          r.cls = LossClass::congestion;
        } else {
          r.cls = LossClass::random;
          r.learned = true;
        }
        decided = true;
      } else if (fastN >= cfg_.minPackets) {
        r.value = double(fastL + rl) / double(fastN + rr + rl);
        if (!(double(fastL) / double(fastN) - p > cfg_.lossMargin)) {
          r.cls = LossClass::random;
          r.learned = true;
          decided = true;
        }
      }
    }
  }
  if (decided) return r;
  r.value = 0;
  if (randomLossLevel_) {
    double margin = std::max(cfg_.lossMargin, 3 * std::sqrt(L * (1 - L) / double(n)));
    if (L <= *randomLossLevel_ + margin && !rising) {
      r.cls = LossClass::random;
      r.learned = false;
      r.value = *randomLossLevel_ + margin;
      return r;
    }
  }
  r.cls = rising ? LossClass::congestion : LossClass::unexplained;
  return r;
}

uint64_t RateController::sent_rate(Micros now) {
  while (!sent_.empty() && since(now, sent_.front().first) > cfg_.sentWindowUs) {
    sentBytes_ -= sent_.front().second;
    sent_.pop_front();
  }
  return uint64_t(double(sentBytes_) * 8 / (double(cfg_.sentWindowUs) / 1e6));
}

uint64_t RateController::received_rate() const {
  return uint64_t(double(receivedBytes_) * 8 / (double(cfg_.receiveWindowUs) / 1e6));
}

std::optional<uint64_t> RateController::delivered_max() const {
  if (delivered_.size() < 2) return std::nullopt;
  uint64_t best = 0;
  for (size_t i = 0; i + 1 < delivered_.size(); ++i)
    best = std::max(best, uint64_t(double(delivered_[i].second) * 8 / (double(cfg_.deliveryBucketUs) / 1e6)));
  return best;
}

double RateController::recent_loss(Micros now) const {
  uint64_t rec = 0, lost = 0;
  for (auto it = reports_.rbegin(); it != reports_.rend(); ++it) {
    if (since(now, it->time) > cfg_.reportHistoryUs) break;
    rec += it->received;
    lost += it->lost;
  }
  return rec + lost == 0 ? 0 : double(lost) / double(rec + lost);
}

}  // namespace kk_link_media::rate
