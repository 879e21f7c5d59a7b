#include "link/media/MediaStats.h"

#include <algorithm>
#include <cmath>
#include <compare>

namespace kk_link_media::stats {
namespace {
uint64_t minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
}  // namespace

MediaStats MediaStats::since(const MediaStats& e) const {
  MediaStats r = *this;
  double elapsed = double(minus(atUs, e.atUs)) / 1e6;
  r.sentBytes = sentBytes;
  uint64_t intervalSent = minus(sentBytes, e.sentBytes);
  r.mediaReceived = minus(mediaReceived, e.mediaReceived);
  r.mediaMissing = minus(mediaMissing, e.mediaMissing);
  r.fecRecovered = minus(fecRecovered, e.fecRecovered);
  r.nackRecovered = minus(nackRecovered, e.nackRecovered);
  r.nackSent = minus(nackSent, e.nackSent);
  r.retransmits = minus(retransmits, e.retransmits);
  r.framesDelivered = minus(framesDelivered, e.framesDelivered);
  r.lostFrames = minus(lostFrames, e.lostFrames);
  r.skippedFrames = minus(skippedFrames, e.skippedFrames);
  r.freezeCount = minus(freezeCount, e.freezeCount);
  r.freezeMs = minus(freezeMs, e.freezeMs);
  r.rateCuts = minus(rateCuts, e.rateCuts);
  r.rateLossCuts = minus(rateLossCuts, e.rateLossCuts);
  r.inputN = minus(inputN, e.inputN);
  uint64_t total = r.mediaReceived + r.mediaMissing;
  if (total != 0) r.lossPct = 100.0 * double(r.mediaMissing) / double(total);
  if (elapsed > 0 && sentBps) r.sentBps = uint64_t(double(intervalSent) * 8 / elapsed);
  if (elapsed > 0 && fps) r.fps = double(r.framesDelivered) / elapsed;
  return r;
}

std::optional<double> percentile(const std::vector<double>& samples, double q) {
  if (samples.empty()) return std::nullopt;
  std::vector<double> v = samples;
  std::sort(v.begin(), v.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
  double rank = std::ceil(q * double(v.size()));
  size_t i = rank < 1 ? 1 : std::min(size_t(rank), v.size());
  return v[i - 1];
}

}  // namespace kk_link_media::stats
