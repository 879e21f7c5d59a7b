#include "server/input/ScrollMotion.h"

#include <algorithm>
#include <cmath>

namespace kelo {

using platform::GlobalPoint;
using platform::MomentumPhase;
using platform::ScrollPhase;

namespace {

using Vec = ScrollMotion::Vec;

Vec plus(Vec a, Vec b) { return {a.x + b.x, a.y + b.y}; }
Vec minus(Vec a, Vec b) { return {a.x - b.x, a.y - b.y}; }
Vec times(Vec a, double k) { return {a.x * k, a.y * k}; }
Vec fromPixels(ScrollMotion::Pixels p) {
  return {static_cast<double>(p.x), static_cast<double>(p.y)};
}
bool isZero(ScrollMotion::Pixels p) { return p.x == 0 && p.y == 0; }
void add(ScrollMotion::Pixels& to, ScrollMotion::Pixels p) {
  to.x += p.x;
  to.y += p.y;
}
double finiteOrZero(std::optional<double> value) {
  return value && std::isfinite(*value) ? *value : 0;
}
int64_t rounded(double value) { return static_cast<int64_t>(std::llround(value)); }

ScrollMotion::Emit emit(ScrollMotion::Pixels t, ScrollPhase scroll, MomentumPhase momentum) {
  ScrollMotion::Emit out;
  out.dx = t.x;
  out.dy = t.y;
  out.scrollPhase = scroll;
  out.momentumPhase = momentum;
  return out;
}

}  // namespace

double ScrollMotion::Vec::length() const { return std::hypot(x, y); }

void ScrollMotion::updateInterval(double now) {
  if (lastArrival) {
    double d = now - *lastArrival;
    if (d >= 0 && d < forgetGap) {
      interval = interval ? 0.3 * d + 0.7 * *interval : d;
      return;
    }
  }
  interval.reset();
}

void ScrollMotion::pace(Vec delta, double now) {
  remaining = plus(remaining, delta);
  double window = defaultWindow;
  if (interval) window = std::clamp(0.9 * *interval, tickPeriod, maxWindow);
  deadline = now + window;
  if (!lastTick) lastTick = now - tickPeriod;
}

ScrollMotion::Pixels ScrollMotion::takeCarry() {
  Pixels t{rounded(carry.x), rounded(carry.y)};
  carry = minus(carry, fromPixels(t));
  return t;
}

std::vector<ScrollMotion::Summary> ScrollMotion::takeFinished() {
  std::vector<Summary> out;
  out.swap(finished);
  return out;
}

void ScrollMotion::request(double dx, double dy, std::optional<Phase> phase,
                           std::optional<double> vx, std::optional<double> vy,
                           std::optional<GlobalPoint> at, uint64_t newFlags, double now) {
  if (at) point = at;
  flags = newFlags;
  if (!std::isfinite(dx)) dx = 0;
  if (!std::isfinite(dy)) dy = 0;
  bool still = !phase && dx == 0 && dy == 0;
  if (momentum && phase != Phase::ended && !still) endMomentum(now, true);

  bool moves = dx != 0 || dy != 0;
  if (phase == Phase::began || phase == Phase::changed) {
    if (!gesture) {
      gesture = Gesture{false, std::nullopt, now};
      Stats fresh;
      fresh.first = now;
      fresh.lastPaced = now;
      stats = fresh;
      interval.reset();
      carry = {};
      lastArrival = now;
    } else if (phase == Phase::began) {
      gesture->ending.reset();
      interval.reset();
      lastArrival = now;
    } else {
      updateInterval(now);
      lastArrival = now;
    }
    gesture->lastRequest = now;
    if (stats) {
      stats->summary.requests += 1;
      stats->paced += 1;
      if (stats->paced >= 2)
        stats->summary.meanInterval = (now - stats->first) / (stats->paced - 1);
      stats->lastPaced = now;
    }
    pace({dx, dy}, now);
  } else if (phase == Phase::ended && gesture) {
    Vec lift{finiteOrZero(vx), finiteOrZero(vy)};
    double speed = lift.length();
    if (speed > maxLiftSpeed) lift = times(lift, maxLiftSpeed / speed);
    gesture->ending = lift;
    gesture->lastRequest = now;
    if (stats) stats->summary.requests += 1;
    if (moves) {
      pace({dx, dy}, now);
    } else if (!lastTick) {
      lastTick = now - tickPeriod;
    }
  } else if (moves) {
    updateInterval(now);
    lastArrival = now;
    pace({dx, dy}, now);
  }
}

std::vector<ScrollMotion::Emit> ScrollMotion::tick(double now) {
  std::vector<Emit> out;
  out.swap(pending);
  double prev = lastTick.value_or(now - tickPeriod);
  lastTick = now;
  double dt = std::max(now - prev, 0.0);

  if (momentum) {
    double m = std::pow(decayPerMs, 1000 * dt);
    double o = dt > 0 ? (1 - m) / decayRate : 0;
    Vec travelled = plus(momentum->carry, times(momentum->v, o));
    Pixels t{rounded(travelled.x), rounded(travelled.y)};
    if (!momentum->begun || !isZero(t)) {
      out.push_back(
          emit(t, ScrollPhase::none, momentum->begun ? MomentumPhase::cont : MomentumPhase::begin));
      if (stats) add(stats->summary.momentumPx, t);
      momentum->begun = true;
    }
    momentum->carry = minus(travelled, fromPixels(t));
    momentum->v = times(momentum->v, m);
    if (momentum->v.length() < momentumStopSpeed) {
      out.push_back(emit({}, ScrollPhase::none, MomentumPhase::end));
      momentum.reset();
      if (stats) {
        stats->summary.momentumDuration = now - stats->momentumStart;
        finished.push_back(stats->summary);
        stats.reset();
      }
    }
  }

  if (!remaining.isZero()) {
    double span = deadline - prev;
    if (dt >= span || span <= 0) {
      carry = plus(carry, remaining);
      remaining = {};
    } else {
      Vec part = times(remaining, dt / span);
      carry = plus(carry, part);
      remaining = minus(remaining, part);
    }
  }

  Pixels t = takeCarry();
  if (gesture) {
    if (!gesture->beganSent) {
      out.push_back(emit(t, ScrollPhase::began, MomentumPhase::none));
      if (stats) add(stats->summary.px, t);
    } else if (!isZero(t)) {
      out.push_back(emit(t, ScrollPhase::changed, MomentumPhase::none));
      if (stats) add(stats->summary.px, t);
    }
    gesture->beganSent = true;
    if (remaining.isZero()) {
      if (gesture->ending) {
        out.push_back(emit({}, ScrollPhase::ended, MomentumPhase::none));
        closeGesture(now, gesture->ending);
      } else if (now - gesture->lastRequest >= gestureTimeout) {
        out.push_back(emit({}, ScrollPhase::ended, MomentumPhase::none));
        gesture.reset();
        if (stats) {
          stats->summary.timedOut = true;
          stats->summary.duration = now - stats->first;
          finished.push_back(stats->summary);
          stats.reset();
        }
      }
    }
  } else if (!isZero(t)) {
    out.push_back(emit(t, ScrollPhase::none, MomentumPhase::none));
  }

  auto wake = nextWake(now);
  if (!wake || *wake != now + tickPeriod) lastTick.reset();
  for (Emit& e : out) {
    e.point = point;
    e.flags = flags;
  }
  return out;
}

void ScrollMotion::closeGesture(double now, std::optional<Vec> lift) {
  gesture.reset();
  if (stats) stats->summary.duration = now - stats->first;
  if (lift) {
    double speed = lift->length();
    if (stats) stats->summary.liftSpeed = speed;
    if (speed >= momentumStartSpeed) {
      momentum = Momentum{*lift, false, {}};
      if (stats) {
        stats->summary.momentumV0 = speed;
        stats->momentumStart = now;
      }
      return;
    }
  }
  if (stats) {
    finished.push_back(stats->summary);
    stats.reset();
  }
}

void ScrollMotion::endMomentum(double now, bool interrupted) {
  if (!momentum) return;
  if (momentum->begun) pending.push_back(emit({}, ScrollPhase::none, MomentumPhase::end));
  momentum.reset();
  if (stats) {
    if (interrupted) stats->summary.momentumInterrupted = true;
    stats->summary.momentumDuration = now - stats->momentumStart;
    finished.push_back(stats->summary);
    stats.reset();
  }
}

void ScrollMotion::interrupt(double now) {
  if (!remaining.isZero() || std::abs(carry.x) >= 0.5 || std::abs(carry.y) >= 0.5) {
    carry = plus(carry, remaining);
    remaining = {};
    Pixels t = takeCarry();
    if (gesture) {
      if (!gesture->beganSent) {
        pending.push_back(emit(t, ScrollPhase::began, MomentumPhase::none));
      } else if (!isZero(t)) {
        pending.push_back(emit(t, ScrollPhase::changed, MomentumPhase::none));
      }
      gesture->beganSent = true;
      if (stats) add(stats->summary.px, t);
    } else if (!isZero(t)) {
      pending.push_back(emit(t, ScrollPhase::none, MomentumPhase::none));
    }
  }
  if (gesture) {
    if (!gesture->beganSent) pending.push_back(emit({}, ScrollPhase::began, MomentumPhase::none));
    pending.push_back(emit({}, ScrollPhase::ended, MomentumPhase::none));
    gesture.reset();
    if (stats) {
      stats->summary.interrupted = true;
      stats->summary.duration = now - stats->first;
      finished.push_back(stats->summary);
      stats.reset();
    }
  }
  if (momentum) endMomentum(now, true);
  if (!lastTick) lastTick = now - tickPeriod;
}

std::optional<double> ScrollMotion::nextWake(double now) const {
  if (pending.empty() && remaining.isZero() && !momentum) {
    if (!gesture) return std::nullopt;
    if (gesture->beganSent && !gesture->ending) {
      return std::max(now, gesture->lastRequest + gestureTimeout);
    }
  }
  return now + tickPeriod;
}

std::string ScrollMotion::Summary::description() const {
  auto ms = [](double seconds) { return std::to_string(rounded(seconds * 1000)); };
  std::string out = "scroll gesture: " + std::to_string(requests) + " request";
  if (requests != 1) out += "s";
  if (meanInterval) out += " every " + ms(*meanInterval) + " ms";
  out += ", (" + std::to_string(px.x) + ", " + std::to_string(px.y) + ") px in " + ms(duration) +
         " ms";
  if (timedOut) out += ", no ended request for 3 s";
  if (interrupted) out += ", interrupted";
  if (momentumV0) {
    out += "; momentum " + std::to_string(rounded(*momentumV0)) + " pt/s \u2192 (" +
           std::to_string(momentumPx.x) + ", " + std::to_string(momentumPx.y) + ") px in " +
           ms(momentumDuration) + " ms";
    if (momentumInterrupted) out += " (interrupted)";
  } else if (liftSpeed) {
    out += "; no momentum (" + std::to_string(rounded(*liftSpeed)) + " pt/s at lift)";
  }
  return out;
}

}  // namespace kelo
