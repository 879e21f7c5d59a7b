#include "server/video/flow/StreamFlowController.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

namespace kelo {

namespace {

constexpr double minusInfinity = -std::numeric_limits<double>::infinity();

// A missing time compares as minus infinity.
double orPast(const std::optional<double>& time) { return time.value_or(minusInfinity); }

// Halves away from zero; the value is clamped to the int range while still a double.
int roundedKbps(double x) {
  double r = std::round(x);
  r = std::clamp(r, static_cast<double>(std::numeric_limits<int>::min()),
                 static_cast<double>(std::numeric_limits<int>::max()));
  return static_cast<int>(r);
}

}  // namespace

StreamFlowController::StreamFlowController(StreamTuning tuning_, std::vector<int> widths_,
                                           std::optional<double> frameInterval_)
    : tuning(std::move(tuning_)),
      widths(widths_.empty() ? std::vector<int>{0} : std::move(widths_)),
      bitrateKbps(tuning.startKbps),
      frameInterval(frameInterval_) {}

std::optional<double> StreamFlowController::windowRTT() const {
  if (rttSamples.empty()) return std::nullopt;
  std::vector<double> sorted;
  sorted.reserve(rttSamples.size());
  for (const auto& s : rttSamples) sorted.push_back(s.rtt);
  std::sort(sorted.begin(), sorted.end());
  return nearestRank(sorted, tuning.windowRTTPercentile);
}

std::optional<double> StreamFlowController::minRTT() const {
  if (rttSamples.empty()) return std::nullopt;
  double low = rttSamples.front().rtt;
  for (const auto& s : rttSamples) low = std::min(low, s.rtt);
  return low;
}

int StreamFlowController::window() const {
  auto rtt = windowRTT();
  if (!rtt || !frameInterval || !(*frameInterval > 0)) return tuning.videoWindow;
  // Worked out in floating point and capped before the conversion, so an absurd RTT or a
  // tiny frame interval cannot overflow.
  double n = std::ceil(2 * *rtt / *frameInterval) + 2;
  double low = tuning.videoWindow;
  double high = std::max(tuning.videoWindow, tuning.maxVideoWindow);
  double w = std::min(high, std::max(low, std::isnan(n) ? low : n));
  return static_cast<int>(w);
}

std::optional<double> StreamFlowController::queueDelayMin() const {
  auto floor = minRTT();
  if (!lastSampleAt || !floor) return std::nullopt;
  double smallest = std::numeric_limits<double>::infinity();
  int count = 0;
  for (auto it = rttSamples.rbegin(); it != rttSamples.rend(); ++it) {
    if (*lastSampleAt - it->at > tuning.qdWindow) break;
    smallest = std::min(smallest, it->rtt);
    ++count;
  }
  if (count < std::max(tuning.qdMinSamples, 1)) return std::nullopt;
  return std::max(smallest - *floor, 0.0);
}

std::optional<StreamRTTSummary> StreamFlowController::rttSummary(double now, double span) const {
  std::vector<double> ms;
  for (const auto& s : rttSamples) {
    if (now - s.at <= span) ms.push_back(s.rtt * 1000);
  }
  return StreamRTTSummary::fromMs(std::move(ms));
}

std::vector<StreamFlowAction> StreamFlowController::apply(const StreamNetProfile& p) {
  profile = p;
  int cap = std::min(p.maxKbps, tuning.maxKbps);
  if (cap >= bitrateKbps) return {};
  bitrateKbps = cap;
  return {StreamFlowAction::bitrate(cap)};
}

std::optional<double> StreamFlowController::sentKbps(double now) const {
  if (!sentBytes) return std::nullopt;
  double total = 0;
  for (const auto& e : *sentBytes) {
    if (now - e.at <= tuning.utilizationWindow) total += static_cast<double>(e.bytes);
  }
  return total * 8 / 1000 / tuning.utilizationWindow;
}

void StreamFlowController::pictureSent(uint64_t seq, double at, std::optional<int64_t> bytes) {
  lastPictureAt = at;
  lastSentSeq = std::max(lastSentSeq, seq);
  if (bytes) {
    if (!sentBytes) sentBytes.emplace();
    sentBytes->push_back({at, *bytes});
    if (at - sentBytes->front().at > tuning.utilizationWindow) {
      std::erase_if(*sentBytes, [&](const SentBytes& e) {
        return at - e.at > tuning.utilizationWindow;
      });
    }
  }
  outstanding.push_back({seq, at});
  if (windowInForce()) return;
  size_t limit = static_cast<size_t>(std::max(tuning.maxTracked, 0));
  while (outstanding.size() > limit) outstanding.pop_front();
}

bool StreamFlowController::stallHolds(double now) const {
  if (!windowInForce() || outstanding.empty()) return false;
  return now >= tuning.disableAfter + std::max(outstanding.front().sentAt, orPast(lastAckAt));
}

bool StreamFlowController::applyStallRule(double now) {
  if (!stallHolds(now)) return false;
  disabled = true;
  outstanding.clear();
  return true;
}

std::optional<double> StreamFlowController::stallDeadline() const {
  if (!windowInForce() || outstanding.empty()) return std::nullopt;
  return tuning.disableAfter + std::max(outstanding.front().sentAt, orPast(lastAckAt));
}

StreamFlowGate StreamFlowController::gate(double now) {
  if (!windowInForce()) return StreamFlowGate::open();
  if (applyStallRule(now)) return StreamFlowGate::open();
  if (outstanding.size() < static_cast<size_t>(std::max(window(), 0))) return StreamFlowGate::open();
  double last = std::max(orPast(lastAckAt), orPast(lastPictureAt));
  if (now - last >= tuning.probeAfter) return StreamFlowGate::probe();
  return StreamFlowGate::wait(last + tuning.probeAfter);
}

bool StreamFlowController::contentLimited(double now) const {
  if (tuning.holdBelowUtilization <= 0 || !sentBytes) return false;
  double sent = *sentKbps(now);
  if (sent >= tuning.holdBelowUtilization * bitrateKbps) return false;
  bool windowHeldUs =
      lastWindowLimitedAt && now - *lastWindowLimitedAt <= tuning.utilizationWindow;
  return !windowHeldUs;
}

double StreamFlowController::removeAcknowledged(uint64_t seq) {
  double sentAt = outstanding.front().sentAt;
  while (!outstanding.empty() && outstanding.front().seq <= seq) {
    sentAt = outstanding.front().sentAt;
    outstanding.pop_front();
  }
  return sentAt;
}

std::vector<StreamFlowAction> StreamFlowController::ack(uint64_t seq, bool keyframe, double now) {
  if (keyframe) {
    keyRequests += 1;
    keyPending = true;
  }
  if (disabled) {
    // While the window is off, acknowledgements neither count nor move lastAckAt unless one
    // is fresh enough to switch it back on.
    if (outstanding.empty() || seq < outstanding.front().seq) return {};
    double sentAt = removeAcknowledged(seq);
    if (reenables >= tuning.maxReenables) return {};
    double rtt = now - sentAt;
    if (rtt > tuning.reenableWithin) return {};
    disabled = false;
    reenables += 1;
    lastAckAt = now;
    lastAckSeq = std::max(lastAckSeq, seq);
    acks += 1;
    return rttSample(std::max(rtt, 0.0), now);
  }
  acks += 1;
  acksStarted = true;
  lastAckAt = now;
  if (lastAckSeq >= seq) return {};
  lastAckSeq = seq;
  if (outstanding.empty() || seq < outstanding.front().seq) return {};
  double sentAt = removeAcknowledged(seq);
  return rttSample(std::max(now - sentAt, 0.0), now);
}

std::vector<StreamFlowAction> StreamFlowController::rttSample(double rtt, double now) {
  latestRTT = rtt;
  srtt = srtt ? *srtt + tuning.srttGain * (rtt - *srtt) : rtt;
  // Two acknowledgement threads may read the clock in one order and take the lock in the
  // other, so the sample goes in at its place in time; the stale ones are then all at the
  // front, which keeps the acknowledgement path from walking ten seconds of samples each time.
  auto place = rttSamples.end();
  while (place != rttSamples.begin() && std::prev(place)->at > now) --place;
  rttSamples.insert(place, Sample{now, rtt});
  while (!rttSamples.empty() && now - rttSamples.front().at > tuning.minRTTWindow) {
    rttSamples.pop_front();
  }
  lastSampleAt = now;
  auto qd = queueDelayMin();
  if (!qd) return {};

  if (*qd > tuning.congestedDelay) {
    cleanSince.reset();
    if (lastKeyAt && now - *lastKeyAt < tuning.keyGrace) {
      // A key picture's burst is not congestion.
      congestedSince.reset();
      return {};
    }
    if (!congestedSince) congestedSince = now;
    if (now - *congestedSince < tuning.congestedHold) return {};
    congestedSince = now;  // the next step needs another full hold
    if (!contentLimited(now)) return decrease(now);
    heldSteps += 1;
    return {};
  }

  congestedSince.reset();
  if (*qd < tuning.cleanDelay) {
    double c = cleanSince.value_or(now);
    cleanSince = c;
    std::vector<StreamFlowAction> actions;
    if (auto k = increase(c, now)) actions.push_back(StreamFlowAction::bitrate(*k));
    if (resolutionIndex > 0 && now - c >= tuning.resolutionUpHold &&
        now - orPast(lastResolutionChangeAt) >= tuning.resolutionUpHold) {
      resolutionIndex -= 1;
      lastResolutionChangeAt = now;
      cleanSince = now;
      actions.push_back(StreamFlowAction::resolution(resolutionIndex));
    }
    return actions;
  }
  cleanSince.reset();
  return {};
}

std::vector<StreamFlowAction> StreamFlowController::decrease(double now) {
  lastDecreaseAt = now;
  decreases += 1;
  double hold =
      profile && profile->name == "cellular" ? tuning.cellularCeilingHold : tuning.ceilingHold;
  ceiling = Ceiling{std::max(tuning.minKbps, roundedKbps(tuning.ceilingFactor * bitrateKbps)),
                    now + hold};
  if (tuning.minKbps < bitrateKbps) {
    bitrateKbps = std::max(tuning.minKbps, roundedKbps(tuning.decreaseFactor * bitrateKbps));
    return {StreamFlowAction::bitrate(bitrateKbps)};
  }
  if (resolutionIndex >= static_cast<int>(widths.size()) - 1) return {};
  resolutionIndex += 1;
  lastResolutionChangeAt = now;
  return {StreamFlowAction::resolution(resolutionIndex)};
}

int StreamFlowController::increaseCap(double now) const {
  int cap = profile ? std::min(profile->maxKbps, tuning.maxKbps) : tuning.maxKbps;
  if (ceiling && now < ceiling->until) cap = std::min(ceiling->kbps, cap);
  return cap;
}

std::optional<int> StreamFlowController::increase(double c, double now) {
  if (now - orPast(lastIncreaseAt) < tuning.increaseInterval ||
      now - orPast(lastDecreaseAt) < tuning.increaseInterval) {
    return std::nullopt;
  }
  int cap = increaseCap(now);
  bool cellular = profile && profile->name == "cellular";
  double factor = cellular ? tuning.cellularIncreaseFactor : tuning.increaseFactor;
  double spacing = std::max(tuning.increaseInterval, tuning.qdWindow);
  if (cellular) spacing = std::max(spacing, tuning.cellularClimbEvery);

  int target;
  if (bitrateKbps < tuning.startKbps) {
    // Recovering toward the start rate: no clean-time, spacing or utilisation test.
    target = roundedKbps(tuning.recoverFactor * bitrateKbps);
    cap = std::min(cap, tuning.startKbps);
  } else {
    if (now - c < tuning.climbHold || now - orPast(lastIncreaseAt) < spacing) return std::nullopt;
    if (auto sent = sentKbps(now); sent && *sent < tuning.climbUtilization * bitrateKbps) {
      return std::nullopt;
    }
    target = roundedKbps(factor * bitrateKbps);
  }
  int next = std::min(cap, target);
  if (next <= bitrateKbps) return std::nullopt;
  if (next > tuning.startKbps) climbs += 1;
  bitrateKbps = next;
  lastIncreaseAt = now;
  increases += 1;
  return next;
}

}  // namespace kelo
