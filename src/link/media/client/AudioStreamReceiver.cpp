#include "link/media/client/AudioStreamReceiver.h"

#include <algorithm>

namespace kk_link_media::audio {

void AudioStreamReceiver::intake(const wire::AudioDatagram& d, std::vector<client::AudioPacket>& out) {
  uint32_t a = d.aseq;
  uint64_t t = d.timeUs;
  if (!last || a > last->first) {
    if (last && t > last->second) {
      uint64_t d0 = (t - last->second) / (a - last->first);
      if (d0 >= 2'500 && d0 <= 120'000) packetDuration = d0;
    }
    last = {a, t};
  }
  window.insert(a);
  highest = highest ? std::max(*highest, a) : a;
  if (*highest >= 99) window.erase(window.begin(), window.lower_bound(*highest - 99));

  struct Candidate {
    uint32_t aseq;
    uint64_t time;
    ByteView data;
    bool recovered;
  };
  std::vector<Candidate> cands;
  for (const auto& e : d.entries) {
    uint64_t back = uint64_t(packetDuration) * e.aseqDelta;
    cands.push_back({uint32_t(a - e.aseqDelta), t > back ? t - back : 0, e.packet, true});
  }
  cands.push_back({a, t, d.primary, false});
  std::stable_sort(cands.begin(), cands.end(), [](auto& x, auto& y) { return x.aseq < y.aseq; });
  if (!next) next = a;
  for (const Candidate& c : cands) {
    if (c.aseq < *next) {
      if (!c.recovered && *next > 0 && c.aseq < *next - 1) late += 1;
      continue;
    }
    if (pending.count(c.aseq)) continue;
    pending.emplace(c.aseq, Pending{Bytes(c.data.begin(), c.data.end()), c.time, c.recovered});
  }
  for (;;) {
    auto it = pending.find(*next);
    uint32_t gap = 0;
    if (it == pending.end()) {
      if (pending.size() < 3) break;
      it = pending.begin();
      gap = it->first - *next;
    }
    handedOut += 1;
    if (it->second.recovered) recovered += 1;
    skipped += gap;
    out.push_back({stream, it->first, it->second.timeUs, std::move(it->second.data), it->second.recovered, gap});
    next = it->first == 0xFFFFFFFF ? 0xFFFFFFFF : it->first + 1;
    pending.erase(it);
    if (out.back().aseq == 0xFFFFFFFF) break;
  }
}

uint16_t AudioStreamReceiver::loss_permille() const {
  if (window.empty() || !highest) return 0;
  uint64_t span = uint64_t(*highest) - *window.begin() + 1;
  uint64_t missing = span > window.size() ? span - window.size() : 0;
  return uint16_t(missing * 1000 / std::max<uint64_t>(span, 1));
}

}  // namespace kk_link_media::audio
