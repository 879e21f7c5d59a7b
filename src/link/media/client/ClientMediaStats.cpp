// The media receiver's statistics, traces and speed-test streams.
#include <algorithm>

#include "link/media/client/ClientMedia.h"

namespace kk_link_media::client {

using time::since;

stats::MediaStats ClientMedia::stats(Micros now) const {
  stats::MediaStats s;
  uint64_t rec = 0, miss = 0;
  for (auto& r : reportWindow_)
    if (since(now, r.time) <= 2'000'000) rec += r.received, miss += r.missing;
  s.lossPct = rec + miss == 0 ? 0.0 : 100.0 * double(miss) / double(rec + miss);
  s.mediaReceived = totalReceived_;
  s.mediaMissing = totalMissing_;
  double fps = 0;
  for (auto& [id, v] : videos_) {
    const auto& c = v.counters;
    s.fecRecovered += c.fecRebuilt;
    s.nackRecovered += c.retxReceived;
    s.nackSent += c.nackedShards;
    s.framesDelivered += c.delivered;
    s.lostFrames += c.lost;
    s.skippedFrames += c.skipped;
    s.freezeCount += c.freezes;
    s.freezeMs += c.freezeTimeUs / 1000;
    if (v.lastDeliveryAt && v.keyframeState != video_rx::KeyframeState::none &&
        since(now, *v.lastDeliveryAt) > v.settings.freezeThreshold) {
      s.freezeCount += 1;
      s.freezeMs += since(now, *v.lastDeliveryAt) / 1000;
    }
    size_t recent = 0;
    for (Micros t : v.deliveries) recent += t <= now && now - t <= 2'000'000 ? 1 : 0;
    fps += double(recent) / 2;
  }
  if (!videos_.empty()) s.fps = fps;
  std::vector<double> rtts(inputRtts_.begin(), inputRtts_.end());
  s.inputP50Ms = stats::percentile(rtts, 0.5);
  s.inputP90Ms = stats::percentile(rtts, 0.9);
  s.inputN = inputsAcked_;
  if (!audios_.empty()) {
    double worst = 0;
    for (auto& [id, a] : audios_) worst = std::max(worst, double(a.loss_permille()) / 10);
    s.audioLossPct = worst;
  }
  s.atUs = now;
  return s;
}

std::vector<stats::RxTrace> ClientMedia::take_rx_traces() {
  std::vector<stats::RxTrace> all;
  for (auto& [id, v] : videos_) {
    all.insert(all.end(), v.traces.begin(), v.traces.end());
    v.traces.clear();
  }
  std::stable_sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.decidedUs < b.decidedUs; });
  return all;
}

void ClientMedia::open_probe(Micros now, uint8_t stream) {
  open_video(stream);
  probes_.erase(stream);
  probes_.emplace(stream, probe::ProbeReceiver(now));
}

std::optional<probe::ProbeStats> ClientMedia::probe_stats(Micros now, uint8_t stream) const {
  auto it = probes_.find(stream);
  if (it == probes_.end()) return std::nullopt;
  return it->second.stats(now);
}

}  // namespace kk_link_media::client
