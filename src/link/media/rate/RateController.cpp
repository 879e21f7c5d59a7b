#include "link/media/rate/RateController.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "link/media/rate/RttWindow.h"

namespace kk_link_media::rate {

using time::plus;
using time::since;

RateController::RateController(const RateConfig& config) : cfg_(config) {
  if (cfg_.minBps > cfg_.maxBps)
    throw std::invalid_argument("min > max. min = " + std::to_string(cfg_.minBps) +
                                ", max = " + std::to_string(cfg_.maxBps));
  target_ = double(std::clamp(cfg_.startBps, cfg_.minBps, cfg_.maxBps));
  cell_ = std::make_shared<TargetRate>(uint64_t(target_));
}

uint64_t RateController::upper() const {
  return std::max(cfg_.minBps, networkKind_ == 1 ? cfg_.highMaxBps : cfg_.maxBps);
}

Micros RateController::ceiling_hold() const {
  return networkKind_ == 2 ? cfg_.longCeilingHoldUs : cfg_.ceilingHoldUs;
}

void RateController::publish() { cell_->store(uint64_t(target_)); }

double RateController::ratio(Micros now) {
  return std::max(double(sent_rate(now)) / std::max(target_, 1.0), 1.0);
}

bool RateController::delay_falling() const {
  if (owd_.size() < 4) return false;
  const OwdBucket& newest = owd_.back();
  const OwdBucket& older = owd_[owd_.size() - 4];
  return newest.start <= older.start + 300'000 && newest.min + 3000 < older.min;
}

void RateController::capacity_update(double s, bool afterCongestion) {
  double mean = capacityKbps_ ? 0.95 * *capacityKbps_ + 0.05 * s : s;
  double divisor = afterCongestion ? std::max(mean, 1.0) : mean;
  double dev = 0.95 * capacityDev_ + 0.05 * (mean - s) * (mean - s) / divisor;
  capacityDev_ = std::isnan(dev) ? 0.4 : std::clamp(dev, 0.4, 2.5);
  capacityKbps_ = mean;
}

void RateController::on_feedback(Micros now, const std::vector<PacketResult>& packets) {
  update_signals(now, packets);
  Micros dt = lastFeedbackUs_ ? std::min<Micros>(since(now, *lastFeedbackUs_), 1'000'000) : 0;
  lastFeedbackUs_ = now;
  if (state_ != Detector::overusing) overuseCutDone_ = false;

  auto q = queue_delay();
  bool congested = q && *q > floor_of(cfg_.congestionFloorUs) && !delay_falling();
  if (!congested) congestedSinceUs_.reset();

  LossResult first = classify_loss(now);
  lossClass_ = first.significant ? first.cls : LossClass::none;
  if (lossClass_ == LossClass::congestion) randomLossLevel_.reset();
  if (lossClass_ == LossClass::random) {
    if (first.learned) randomLossLevel_ = first.value;
    severeHoldUntilUs_.reset();
  }

  bool toLoss = false;
  if (congested) {
    bool wait = false;
    if (!congestedSinceUs_) {
      congestedSinceUs_ = now;
      wait = cfg_.congestionPersistUs != 0;
    } else if (since(now, *congestedSinceUs_) < cfg_.congestionPersistUs) {
      wait = true;
    }
    if (!wait) {
      toLoss = true;
      if (double(sent_rate(now)) >= cfg_.minUse * target_) {
        double R = double(received_rate());
        congestedSinceUs_ = now;
        capacity_update(R / 1000, true);
        peakBps_ = R;
        peakUntil_ = plus(now, cfg_.peakValidUs);
        apply_decrease(now, cfg_.decreaseFactor * R / ratio(now), R);
      }
    }
  }
  if (!toLoss) {
    auto q2 = queue_delay();
    switch (state_) {
      case Detector::normal:
        if (!congested) increase(now, dt);
        break;
      case Detector::underusing:
        if (!congested && !(q2 && *q2 > floor_of(cfg_.queueFloorUs))) increase(now, dt);
        break;
      case Detector::overusing:
        overuse_reaction(now);
        break;
    }
  }

  LossResult second = classify_loss(now);
  if (!second.significant) {
    lossCheckSinceUs_.reset();
  } else {
    bool wait = false;
    if (!lossCheckSinceUs_) {
      lossCheckSinceUs_ = now;
      wait = cfg_.lossIntervalUs != 0;
    } else if (since(now, *lossCheckSinceUs_) < cfg_.lossIntervalUs) {
      wait = true;
    }
    if (!wait) {
      lossCheckSinceUs_ = now;
      double L = second.share;
      if (second.cls == LossClass::congestion) {
        lossCuts_ += 1;
        apply_decrease(now, target_ * (1 - 0.5 * L), 0);
      } else if (second.cls == LossClass::unexplained) {
        if (!severeHoldUntilUs_ || now >= *severeHoldUntilUs_) {
          severeHoldUntilUs_ = plus(now, cfg_.severeHoldUs);
          lossCuts_ += 1;
          apply_decrease(now, target_ * std::min(cfg_.severeCutFactor, 1 - 0.5 * L), 0);
        }
      }
    }
  }
  target_ = std::fmin(std::fmax(target_, double(cfg_.minBps)), double(upper()));
  publish();
}

void RateController::overuse_reaction(Micros now) {
  Micros hold = std::clamp<Micros>(rttUs_, 10'000, 200'000);
  if (lastDecreaseUs_ && since(now, *lastDecreaseUs_) < hold) return;
  bool low = capacityKbps_ && double(received_rate()) / 1000 < 0.5 * *capacityKbps_;
  if (overuseCutDone_ && !low) return;
  auto q = queue_delay();
  bool high = q && *q > floor_of(cfg_.queueFloorUs);
  double R = double(received_rate());
  if (high && delivered_.size() >= 2) {
    R = std::fmax(R, double(delivered_max().value_or(0)));
    bool valid = peakBps_ && peakUntil_ && now < *peakUntil_;
    peakBps_ = valid ? std::fmax(*peakBps_, R) : R;
    peakUntil_ = plus(now, cfg_.peakValidUs);
  }
  if (lastKeyframeUs_ && since(now, *lastKeyframeUs_) < cfg_.keyframeGraceUs) return;
  if (double(sent_rate(now)) < cfg_.minUse * target_) return;
  if (!high) return;
  overuseCutDone_ = true;
  double next = cfg_.decreaseFactor * R / ratio(now);
  if (target_ <= next) return;
  capacity_update(R / 1000, false);
  peakBps_ = R;
  peakUntil_ = plus(now, cfg_.peakValidUs);
  apply_decrease(now, next, R);
}

void RateController::apply_decrease(Micros now, double rate, double reference) {
  rate = std::fmax(rate, double(cfg_.minBps));
  if (rate >= target_) return;
  double r = ratio(now);
  bool reuse = lastDecreaseUs_ && since(now, *lastDecreaseUs_) < cfg_.ceilingReuseUs && ceilingBps_ &&
               ceilingUntil_ && now < *ceilingUntil_;
  if (!reuse) ceilingBps_ = std::fmax(cfg_.ceilingFactor * std::fmax(target_, reference / r), rate);
  ceilingUntil_ = plus(now, ceiling_hold());
  target_ = rate;
  lastDecreaseUs_ = now;
  rateCuts_ += 1;
}

void RateController::increase(Micros now, Micros dt) {
  if (severeHoldUntilUs_ && now < *severeHoldUntilUs_) return;
  if (dt == 0) return;
  bool startup = (lossClass_ == LossClass::none || lossClass_ == LossClass::random) && !lastDecreaseUs_ &&
                 !ceilingBps_;
  double use = startup ? cfg_.startupMinUse : cfg_.minUse;
  if (double(sent_rate(now)) < use * target_) return;
  double secs = double(dt) / 1e6;
  bool holds = ceilingBps_ && ceilingUntil_ && now < *ceilingUntil_;
  if (holds) {
    auto q = queue_delay();
    bool quiet = !lastDecreaseUs_ || since(now, *lastDecreaseUs_) >= cfg_.ceilingQuietUs;
    if (quiet && (!q || *q <= floor_of(cfg_.queueFloorUs)) && 0.95 * *ceilingBps_ <= target_)
      *ceilingBps_ *= std::pow(1 + cfg_.increasePerSec, secs);
  }
  double limit = double(upper());
  if (holds) limit = std::fmin(limit, std::trunc(*ceilingBps_));
  if (target_ >= limit) return;
  double T = target_;
  auto multiplicative = [&] {
    return T * std::pow(1 + (startup ? cfg_.startupIncreasePerSec : cfg_.increasePerSec), secs);
  };
  double next;
  if (capacityKbps_) {
    double sigma = std::sqrt(*capacityKbps_ * capacityDev_);
    double tk = T / 1000;
    if (tk > *capacityKbps_ + 3 * sigma) {
      capacityKbps_.reset();
      capacityDev_ = 0;
      next = multiplicative();
    } else if (std::abs(tk - *capacityKbps_) <= 3 * sigma) {
      double frame = T / 30;
      double packets = std::max(std::ceil(frame / 9600), 1.0);
      double step = std::max((frame / packets) / ((double(rttUs_) + 100'000) / 1e6), 4000.0);
      next = T + secs * step;
    } else {
      next = multiplicative();
    }
  } else {
    next = multiplicative();
  }
  target_ = std::fmax(std::fmin(next, limit), T);
}

void RateController::set_network(Micros, uint8_t kind) {
  networkKind_ = kind;
  if (target_ > double(upper())) target_ = double(upper());
  publish();
}

void RateController::on_persistent_congestion(Micros now) {
  if (target_ > double(cfg_.minBps)) {
    bool reuse = lastDecreaseUs_ && since(now, *lastDecreaseUs_) < cfg_.ceilingReuseUs && ceilingBps_ &&
                 ceilingUntil_ && now < *ceilingUntil_;
    if (!reuse) ceilingBps_ = std::fmax(cfg_.ceilingFactor * std::fmax(target_, 0.0), double(cfg_.minBps));
    ceilingUntil_ = plus(now, ceiling_hold());
    target_ = double(cfg_.minBps);
    lastDecreaseUs_ = now;
    rateCuts_ += 1;
  }
  publish();
}

}  // namespace kk_link_media::rate
