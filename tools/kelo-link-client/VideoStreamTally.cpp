#include "VideoStreamTally.h"

#include <cmath>

using namespace kk_link_ffi;

namespace {
// The frame kinds of the wire's video meta.
constexpr uint8_t kRefine = uint8_t(FrameKind::refine);
constexpr uint8_t kKeepalive = uint8_t(FrameKind::keepalive);
}  // namespace

int64_t VideoStreamTally::mediaToWallUs(uint64_t mediaNowUs, std::chrono::system_clock::time_point wallNow) {
  const auto wallUs = std::chrono::duration_cast<std::chrono::microseconds>(wallNow.time_since_epoch()).count();
  return static_cast<int64_t>(wallUs) - static_cast<int64_t>(mediaNowUs);
}

void VideoStreamTally::add(const std::vector<RxTrace>& traces, int64_t mediaToWallUs) {
  for (const auto& t : traces) {
    Stream& s = streams_[t.stream];
    switch (t.fate) {
      case RxFate::skipped: s.skipped += 1; continue;
      case RxFate::lost: s.lost += 1; continue;
      case RxFate::delivered: break;
    }
    s.completed += 1;
    if (t.retx > 0 && t.nackItems > 0)
      s.nackRepaired += 1;
    else if (t.retx > 0)
      s.repeatRepaired += 1;
    else if (t.fec > 0)
      s.fecRepaired += 1;
    // A refine or a keepalive encodes a picture sent before again: its capture is that
    // picture's, and how old it is says nothing of how fast pictures come.
    if (t.kind && (*t.kind == kRefine || *t.kind == kKeepalive)) {
      s.again += 1;
      continue;
    }
    const int64_t completedWall = t.completedUs ? static_cast<int64_t>(*t.completedUs) + mediaToWallUs : 0;
    const int64_t captured = t.captureUs ? static_cast<int64_t>(*t.captureUs) : 0;
    if (!t.completedUs || captured <= 0 || completedWall < captured) {
      s.unstamped += 1;
      continue;
    }
    s.latency.record(static_cast<uint64_t>(completedWall - captured));
    if (t.retx > 0 && t.nackItems > 0) s.repairedLatency.record(static_cast<uint64_t>(completedWall - captured));
  }
}

kelo::Json VideoStreamTally::json() const {
  auto ms = [](uint64_t us) { return std::round(static_cast<double>(us) / 10.0) / 100.0; };
  auto figures = [&ms](const kelo::LatencyHistogram& h) {
    kelo::Json out = {{"n", h.count()}};
    if (h.count() == 0) return out;
    out["p50"] = ms(h.quantile(0.5));
    out["p90"] = ms(h.quantile(0.9));
    out["p99"] = ms(h.quantile(0.99));
    out["max"] = ms(h.max());
    return out;
  };
  kelo::Json all = kelo::Json::object();
  for (const auto& [id, s] : streams_) {
    kelo::Json stream = {{"completed", s.completed},         {"skipped", s.skipped},
                         {"lost", s.lost},                   {"fecRepaired", s.fecRepaired},
                         {"nackRepaired", s.nackRepaired},   {"repeatRepaired", s.repeatRepaired},   {"latencyMs", figures(s.latency)},
                         {"nackRepairedMs", figures(s.repairedLatency)}, {"again", s.again}};
    if (s.unstamped > 0) stream["unstamped"] = s.unstamped;
    all[std::to_string(id)] = stream;
  }
  return all;
}
