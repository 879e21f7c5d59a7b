#include "link/media/client/ProbeReceiver.h"

#include <algorithm>

namespace kk_link_media::probe {

void ProbeReceiver::account(Micros t, uint64_t b) {
  if (!firstUs) firstUs = t;
  lastUs = t;
  frames += 1;
  bytes += b;
  Micros base = startUs.value_or(t);
  Micros start = base + (t > base ? t - base : 0) / kBucketUs * kBucketUs;
  if (buckets.empty()) {
    buckets.push_back({start, b, 1});
  } else if (buckets.back().startUs == start) {
    buckets.back().bytes += b;
    buckets.back().frames += 1;
  } else if (buckets.back().startUs < start) {
    for (Micros s = buckets.back().startUs + kBucketUs; s < start; s += kBucketUs) buckets.push_back({s, 0, 0});
    buckets.push_back({start, b, 1});
  }
}

ProbeStats ProbeReceiver::stats(Micros now) const {
  ProbeStats s;
  if (firstUs && lastUs && frames >= 2 && *firstUs < *lastUs) {
    s.spanUs = *lastUs - *firstUs;
    s.receivedBps = uint64_t(double(bytes) * 8 / (double(s.spanUs) / 1e6));
  }
  std::vector<ProbeBucket> b = buckets;
  if (!b.empty()) {
    for (Micros next = b.back().startUs + kBucketUs; now >= next + kBucketUs; next += kBucketUs) b.push_back({next, 0, 0});
  }
  if (b.size() >= 4) {
    uint64_t best = 0;
    for (size_t i = 0; i + 4 <= b.size(); ++i)
      best = std::max(best, b[i].bytes + b[i + 1].bytes + b[i + 2].bytes + b[i + 3].bytes);
    s.peakBps = best * 8;
  }
  if (b.size() >= 8) {
    uint64_t by = 0, fr = 0;
    for (size_t i = b.size() - 8; i < b.size(); ++i) by += b[i].bytes, fr += b[i].frames;
    s.finalBps = by * 8 / 2;
    s.finalFps = double(fr) / 2;
  }
  s.frames = frames;
  s.bytes = bytes;
  return s;
}

}  // namespace kk_link_media::probe
