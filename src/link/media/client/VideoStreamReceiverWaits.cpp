// When waiting for a frame can still help, which pieces to ask for again, and when the
// stream next needs a timeout.
#include <algorithm>
#include <cmath>

#include "link/media/client/VideoStreamReceiver.h"

namespace kk_link_media::video_rx {
namespace {

Micros rounded(double v) { return v <= 0 ? 0 : Micros(std::llround(v)); }
Micros ago(Micros now, Micros t) { return now > t ? now - t : 0; }

}  // namespace

bool Frame::tail_rule(Micros now, NackKey key, Micros t0, bool room, Micros nackWait, const VideoSettings& s) const {
  if (now < t0 + s.answerGrace) return true;
  auto e = nackState.find(key);
  if (e != nackState.end()) {
    Micros t1 = e->second.sent + nackWait + s.answerGrace;
    if (e->second.count != 1) return now < t1;
    if (now < t1) return true;
  }
  return room;
}

bool Frame::can_complete(Micros now, Micros medianRtt, Micros nackWait, const VideoSettings& s) const {
  if (complete()) return true;
  if (deadline <= now) return false;
  Micros margin = rounded(s.marginRttFactor * double(medianRtt));
  bool room = now + margin < deadline;
  if (placeholder) return tail_rule(now, {0, wire::kNackBlockAndLater}, gapAt.value_or(now) + s.slack, room, nackWait, s);
  for (size_t b = 0; b < blocks.size(); ++b) {
    const auto& blk = blocks[b];
    if (!blk) {
      bool due = now >= blocksGrownAt + s.slack + s.answerGrace;
      auto e = nackState.find({uint8_t(b), wire::kNackWholeBlock});
      if (e == nackState.end()) {
        if (due && !room) return false;
      } else if (due && now >= e->second.sent + nackWait + s.answerGrace && !(room && e->second.count == 1)) {
        return false;
      }
    } else if (!blk->complete() && blk->gapAt) {
      Micros nackTime = *blk->gapAt + (blk->endSeen ? 0 : s.slack);
      bool due = now >= nackTime + s.answerGrace;
      if (!blk->nackedAt) {
        if (due && !room) return false;
      } else if (due && now >= *blk->nackedAt + nackWait + s.answerGrace && !(room && blk->nackCount == 1)) {
        return false;
      }
    }
  }
  if (lastBlockKnown || !gapAt) return true;
  uint8_t n = uint8_t(std::min<size_t>(blocks.size(), 255));
  return tail_rule(now, {n, wire::kNackBlockAndLater}, *gapAt + s.slack, room, nackWait, s);
}

std::vector<wire::NackItem> VideoStreamReceiver::collect_nacks(Micros now) {
  std::vector<wire::NackItem> items;
  const Micros nw = nack_wait(), mg = margin(), slack = settings.slack;
  auto entry_allows = [&](Frame& f, NackKey key) {
    auto e = f.nackState.find(key);
    return e == f.nackState.end() || (e->second.count == 1 && ago(now, e->second.sent) >= nw);
  };
  auto mark = [&](Frame& f, NackKey key) {
    auto e = f.nackState.find(key);
    f.nackState[key] = {uint8_t(e == f.nackState.end() ? 1 : 2), now};
  };
  for (auto& [number, f] : frames) {
    if (f.complete() || f.lossReported) continue;
    if (keyframeState != KeyframeState::none && !f.placeholder && !f.refreshing()) continue;
    if (!(f.deadline > now && f.deadline - now > mg)) continue;
    size_t before = items.size();
    if (f.placeholder) {
      NackKey key{0, wire::kNackBlockAndLater};
      if (f.gapAt && now >= *f.gapAt + slack && entry_allows(f, key)) {
        items.push_back({number, 0, wire::kNackBlockAndLater});
        mark(f, key);
        if (f.nackItemCount < 65535) f.nackItemCount += 1;
      }
      continue;
    }
    for (size_t b = 0; b < f.blocks.size(); ++b) {
      auto& blk = f.blocks[b];
      if (!blk) {
        NackKey key{uint8_t(b), wire::kNackWholeBlock};
        if (now >= f.blocksGrownAt + slack && entry_allows(f, key)) {
          items.push_back({number, uint8_t(b), wire::kNackWholeBlock});
          mark(f, key);
        }
        continue;
      }
      if (blk->complete() || blk->received >= blk->k || !blk->gapAt) continue;
      if (now < *blk->gapAt + (blk->endSeen ? 0 : slack)) continue;
      if (blk->nackedAt && !(blk->nackCount == 1 && ago(now, *blk->nackedAt) >= nw)) continue;
      size_t cap = 2 * size_t(blk->k - blk->received), taken = 0;
      for (size_t i = 0; i < blk->slots.size() && taken < cap; ++i) {
        if (blk->slots[i]) continue;
        items.push_back({number, uint8_t(b), uint16_t(i)});
        ++taken;
        uint64_t bit = uint64_t(1) << std::min<size_t>(i, 63);
        if (!(blk->nackedMask & bit)) counters.nackedShards += 1;
        blk->nackedMask |= bit;
      }
      blk->nackCount = uint8_t(std::min<int>(blk->nackCount + 1, 255));
      blk->nackedAt = now;
      if (blk->silentGap) blk->answerProbe = true;
    }
    if (!f.lastBlockKnown && f.gapAt && now >= *f.gapAt + slack) {
      uint8_t n = uint8_t(std::min<size_t>(f.blocks.size(), 255));
      NackKey key{n, wire::kNackBlockAndLater};
      if (entry_allows(f, key)) {
        items.push_back({number, n, wire::kNackBlockAndLater});
        mark(f, key);
        if (f.silentGap) f.tailProbe = true;
      }
    }
    size_t emitted = items.size() - before;
    if (emitted) {
      f.nackedAt = now;
      f.nackItemCount = uint16_t(std::min<size_t>(size_t(f.nackItemCount) + emitted, 65535));
    }
  }
  return items;
}

std::optional<Micros> VideoStreamReceiver::next_instant(Micros now) const {
  std::optional<Micros> best;
  auto later = [&](Micros t) {
    if (t > now) best = best ? std::min(*best, t) : t;
  };
  auto notBefore = [&](Micros t) {
    if (t >= now) best = best ? std::min(*best, t) : t;
  };
  const Micros nw = nack_wait(), mg = margin(), q = quiet_period();
  const Micros slack = settings.slack, grace = settings.answerGrace;
  for (auto& item : frames) {
    // Named, not bound: the lambdas below capture the frame.
    const auto number = item.first;
    auto& f = item.second;
    if (f.complete()) continue;
    bool qualifies = keyframeState == KeyframeState::none || f.placeholder || f.refreshing();
    if (!f.lossReported) {
      later(f.deadline > mg ? f.deadline - mg : 0);
      for (auto& [key, e] : f.nackState) later(e.sent + nw + grace);
      later(f.gapAt ? *f.gapAt + slack + grace : f.lastFresh + q);
      later(f.blocksGrownAt + slack + grace);
      for (auto& blk : f.blocks) {
        if (!blk) continue;
        if (blk->nackedAt) later(*blk->nackedAt + nw + grace);
        if (blk->gapAt) later(*blk->gapAt + slack + grace);
        else if (!blk->complete()) later(blk->lastArrival + q);
      }
    }
    if (number == head || (qualifies && !f.lossReported)) notBefore(f.deadline);
    if (!qualifies) continue;
    auto piece = [&](Micros due, std::optional<NackEntry> once) {
      if (once) {
        if (once->count >= 2) return;
        due = std::max(due, once->sent + nw);
      }
      if (due + mg < f.deadline) notBefore(due);
    };
    auto entry = [&](NackKey key) -> std::optional<NackEntry> {
      auto e = f.nackState.find(key);
      if (e == f.nackState.end()) return std::nullopt;
      return e->second;
    };
    if (f.placeholder) {
      if (f.gapAt) piece(*f.gapAt + slack, entry({0, wire::kNackBlockAndLater}));
      continue;
    }
    for (size_t b = 0; b < f.blocks.size(); ++b) {
      auto& blk = f.blocks[b];
      if (!blk) {
        piece(f.blocksGrownAt + slack, entry({uint8_t(b), wire::kNackWholeBlock}));
      } else if (!blk->complete() && blk->gapAt) {
        std::optional<NackEntry> once;
        if (blk->nackedAt) once = NackEntry{blk->nackCount, *blk->nackedAt};
        piece(*blk->gapAt + (blk->endSeen ? 0 : slack), once);
      }
    }
    if (!f.lastBlockKnown && f.gapAt) {
      uint8_t n = uint8_t(std::min<size_t>(f.blocks.size(), 255));
      piece(*f.gapAt + slack, entry({n, wire::kNackBlockAndLater}));
    }
  }
  return best;
}

}  // namespace kk_link_media::video_rx
