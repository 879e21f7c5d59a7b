#include "link/media/client/VideoStreamReceiver.h"

#include <algorithm>
#include <cmath>

#include "link/media/fec/Fec.h"

namespace kk_link_media::video_rx {
namespace {

Micros rounded(double v) { return v <= 0 ? 0 : Micros(std::llround(v)); }
Micros ago(Micros now, Micros t) { return now > t ? now - t : 0; }
constexpr uint8_t kKindBits = wire::kFlagKey | wire::kFlagRecovery;
constexpr size_t kMaxTraces = 4096;

}  // namespace

void SlidingMax::push(Micros now, Micros gap) {
  while (!q_.empty() && ago(now, q_.front().first) > window_) q_.pop_front();
  while (!q_.empty() && q_.back().second <= gap) q_.pop_back();
  q_.emplace_back(now, gap);
}

VideoStreamReceiver::VideoStreamReceiver(uint8_t id, const VideoSettings& s, Micros latest, Micros median)
    : stream(id),
      settings(s),
      latestRtt(latest),
      medianRtt(median),
      shortGapMax(s.shortGapWindow),
      longGapMax(s.longGapWindow) {}

Micros VideoStreamReceiver::completion_wait() const {
  const VideoSettings& s = settings;
  Micros w = std::clamp(rounded(s.waitRttFactor * double(medianRtt)), s.waitMin, s.waitMax);
  if (lossFloor >= s.lossyFloor) w = std::max(w, std::min(rounded(s.lossyWaitRttFactor * double(medianRtt)), s.lossyWaitMax));
  return w + std::min(s.gapAllowanceMax, longGapMax.max());
}

Micros VideoStreamReceiver::nack_wait() const {
  Micros first = answerMax ? *answerMax : rounded(1.5 * double(latestRtt));
  return std::max(first, rounded(settings.nackRttFactor * double(latestRtt))) + settings.slack;
}

Micros VideoStreamReceiver::margin() const { return rounded(settings.marginRttFactor * double(medianRtt)); }

Micros VideoStreamReceiver::quiet_period() const {
  const VideoSettings& s = settings;
  Micros q = std::clamp(Micros(std::max(std::floor(gapAverage * s.quietFactor), 0.0)), s.quietMin, s.quietMax);
  Micros stretch = std::min(s.quietStretchMax, shortGapMax.max());
  if (stretch > q) q += rounded(std::max(reorderAverage, 0.0) * double(stretch - q));
  return q;
}

void VideoStreamReceiver::open_frame(Micros now, uint32_t number, Micros wait, bool placeholder) {
  Frame f;
  f.placeholder = placeholder;
  if (placeholder) f.gapAt = now;
  f.created = f.lastFresh = f.blocksGrownAt = now;
  f.deadline = now + wait;
  frames.emplace(number, std::move(f));
}

void VideoStreamReceiver::declare_lost(Micros now, uint32_t number) {
  counters.lost += 1;
  lostList.emplace_back(number, now);
  while (lostList.size() > 32) lostList.pop_front();
  reportDue = true;
}

void VideoStreamReceiver::intake(Micros now, const wire::VideoHeader& h, ByteView shard,
                                 std::vector<client::VideoFrame>& out) {
  counters.received += 1;
  const bool fresh = (h.flags & wire::kFlagRetransmit) == 0;
  if (h.frame == 0 || h.frame < head) {
    counters.stale += 1;
    return;
  }
  if (h.frame - head > 100'000) {
    counters.rejected += 1;
    return;
  }
  const Micros W = completion_wait();
  if (!frames.count(h.frame)) {
    uint32_t first = frames.empty() ? head : std::max(head, frames.rbegin()->first + 1);
    if (h.frame >= first && h.frame - first > settings.jumpMax) {
      // Too far ahead to wait for the frames between: give them up and start again there.
      advance(now, out);
      while (head < h.frame) {
        auto it = frames.find(head);
        if (it != frames.end() && it->second.complete()) {
          take_head(now, out);
          continue;
        }
        if (it != frames.end()) {
          trace(now, head, &it->second, stats::RxFate::lost);
          frames.erase(it);
        } else {
          trace(now, head, nullptr, stats::RxFate::lost);
        }
        declare_lost(now, head);
        if (keyframeState == KeyframeState::none) keyframeState = KeyframeState::wanted;
        ++head;
      }
    } else {
      for (uint32_t n = first; n < h.frame; ++n) open_frame(now, n, W, true);
    }
  }
  if (fresh) {
    for (auto& [n, f] : frames) {
      if (n > h.frame) break;
      if (f.complete() || f.placeholder) continue;
      if (n < h.frame) {
        if (!f.gapAt) f.gapAt = now;
        f.silentGap = false;
      }
      for (size_t b = 0; b < f.blocks.size(); ++b) {
        auto& blk = f.blocks[b];
        if (!blk || blk->complete()) continue;
        if (n < h.frame || b < h.block) {
          if (!blk->gapAt) blk->gapAt = now;
          blk->silentGap = false;
        }
      }
    }
  }
  if (!frames.count(h.frame)) open_frame(now, h.frame, W, false);
  Frame& f = frames.at(h.frame);
  if (f.placeholder) {
    f.placeholder = false;
    f.gapAt.reset();
  }
  if (f.complete()) {
    counters.redundant += 1;
    return;
  }
  f.kindFlags |= h.flags & kKindBits;
  if (fresh && !f.blocks.empty()) {
    Micros gap = ago(now, f.lastFresh);
    gapAverage = 0.9 * gapAverage + 0.1 * double(gap);
    shortGapMax.push(now, gap);
    longGapMax.push(now, gap);
  }
  f.lastFresh = now;
  if (!f.firstArrival) f.firstArrival = now;
  f.lastArrival = now;
  if (fresh && f.silentGap) {
    f.gapAt.reset();
    f.silentGap = false;
  }
  if (f.tailProbe && h.block >= f.blocks.size()) {
    f.tailProbe = false;
    reorderAverage += settings.reorderGain * ((fresh ? 1.0 : 0.0) - reorderAverage);
  }
  if (h.flags & wire::kFlagLastBlock) {
    if (f.lastBlockKnown && f.lastBlock != h.block) {
      counters.rejected += 1;
      return;
    }
    f.lastBlockKnown = true;
    f.lastBlock = h.block;
  } else if (f.lastBlockKnown && h.block > f.lastBlock) {
    counters.rejected += 1;
    return;
  }
  if (f.blocks.size() <= h.block) {
    f.blocks.resize(size_t(h.block) + 1);
    f.blocksGrownAt = now;
  }
  auto& slot = f.blocks[h.block];
  if (!slot) {
    Block b;
    b.k = h.k;
    b.m = h.m;
    b.shardSize = h.shardSize;
    b.slots.resize(size_t(h.k) + h.m);
    b.lastArrival = now;
    slot = std::move(b);
  } else if (slot->k != h.k || slot->m != h.m || slot->shardSize != h.shardSize) {
    counters.rejected += 1;
    return;
  }
  Block& blk = *slot;
  if (blk.complete() || blk.slots[h.shardIndex]) {
    counters.redundant += 1;
    return;
  }
  if (blk.answerProbe) {
    blk.answerProbe = false;
    reorderAverage += settings.reorderGain * ((fresh ? 1.0 : 0.0) - reorderAverage);
  }
  blk.slots[h.shardIndex] = Bytes(shard.begin(), shard.end());
  blk.received += 1;
  if (f.shards < 65535) f.shards += 1;
  blk.lastArrival = now;
  if (fresh && blk.silentGap) {
    blk.gapAt.reset();
    blk.silentGap = false;
  }
  if (h.shardIndex == blk.k + blk.m - 1) {
    blk.endSeen = true;
    if (!blk.gapAt) blk.gapAt = now;
  }
  std::optional<Micros> answer;
  if (fresh) {
    f.deadline = std::max(f.deadline, std::min(f.created + settings.frameLifetimeMax, now + W));
  } else {
    if (f.nackedAt) answer = ago(now, *f.nackedAt);
    counters.retxReceived += 1;
    if (f.retx < 65535) f.retx += 1;
    unsigned bit = std::min<unsigned>(h.shardIndex, 63);
    if (!(blk.nackedMask & (uint64_t(1) << bit))) counters.nackedShards += 1;
  }
  if (blk.received >= blk.k) {
    size_t missing = 0;
    for (size_t i = 0; i < blk.k; ++i) missing += blk.slots[i] ? 0 : 1;
    auto data = fec::recover(blk.k, blk.m, std::span<const std::optional<fec::Shard>>(blk.slots));
    if (!data) {
      counters.rejected += 1;
    } else {
      counters.fecRebuilt += missing;
      f.fec = uint16_t(std::min<size_t>(size_t(f.fec) + missing, 65535));
      Bytes joined;
      joined.reserve(size_t(blk.k) * blk.shardSize);
      for (auto& s : *data) joined.insert(joined.end(), s.begin(), s.end());
      blk.joined = std::move(joined);
      blk.slots.clear();
      blk.slots.shrink_to_fit();
    }
  }
  if (f.lastBlockKnown && f.blocks.size() == size_t(f.lastBlock) + 1 &&
      std::all_of(f.blocks.begin(), f.blocks.end(), [](auto& b) { return b && b->complete(); })) {
    Bytes payload;
    for (auto& b : f.blocks) payload.insert(payload.end(), b->joined->begin(), b->joined->end());
    auto meta = wire::FrameMeta::parse(payload);
    f.blocks.clear();
    if (!meta) {
      counters.rejected += 1;
      f.lastBlockKnown = false;
      f.deadline = now;
    } else {
      f.meta = meta->meta;
      f.au = Bytes(meta->au.begin(), meta->au.end());
      f.completedAt = now;
    }
  }
  if (answer) note_answer(*answer);
  advance(now, out);
}

bool VideoStreamReceiver::acceptable_recovery(const wire::FrameMeta& m) const {
  return m.kind == wire::FrameKind::recovery && m.recoveryBase >= 1 && m.recoveryBase <= decodedThrough;
}

void VideoStreamReceiver::advance(Micros now, std::vector<client::VideoFrame>& out) {
  refresh_quiet(now);
  const Micros nw = nack_wait();
  for (;;) {
    auto it = frames.find(head);
    if (it == frames.end()) break;
    Frame& f = it->second;
    if (f.complete()) {
      take_head(now, out);
      continue;
    }
    if (keyframeState != KeyframeState::none && !f.placeholder && !f.refreshing()) {
      trace(now, head, &f, f.lossReported ? stats::RxFate::lost : stats::RxFate::skipped);
      if (!f.lossReported) counters.skipped += 1;
      frames.erase(it);
      ++head;
      continue;
    }
    std::optional<uint32_t> target;
    for (auto later = std::next(it); later != frames.end(); ++later) {
      const Frame& g = later->second;
      if (!g.complete()) continue;
      if (g.meta->kind == wire::FrameKind::key ||
          (keyframeState != KeyframeState::requested && acceptable_recovery(*g.meta))) {
        target = later->first;
        break;
      }
    }
    if (target) {
      while (head < *target) {
        auto h = frames.find(head);
        const Frame* fp = h == frames.end() ? nullptr : &h->second;
        bool reported = fp && fp->lossReported;
        trace(now, head, fp, reported ? stats::RxFate::lost : stats::RxFate::skipped);
        if (!reported) counters.skipped += 1;
        if (h != frames.end()) frames.erase(h);
        ++head;
      }
      continue;
    }
    if (now < f.deadline && f.can_complete(now, medianRtt, nw, settings)) break;
    bool reported = f.lossReported;
    trace(now, head, &f, stats::RxFate::lost);
    frames.erase(it);
    if (!reported) declare_lost(now, head);
    if (keyframeState == KeyframeState::none) keyframeState = KeyframeState::wanted;
    ++head;
  }
  for (auto& [n, f] : frames) {
    if (n <= head || f.lossReported) continue;
    if (!(keyframeState == KeyframeState::none || f.placeholder || f.refreshing())) continue;
    if (!f.can_complete(now, medianRtt, nw, settings)) {
      f.lossReported = true;
      declare_lost(now, n);
    }
  }
}

void VideoStreamReceiver::take_head(Micros now, std::vector<client::VideoFrame>& out) {
  auto it = frames.find(head);
  uint32_t number = head;
  ++head;
  if (it == frames.end()) return;
  Frame f = std::move(it->second);
  frames.erase(it);
  if (!f.complete()) {
    trace(now, number, &f, stats::RxFate::lost);
    return;
  }
  bool key = f.meta->kind == wire::FrameKind::key;
  bool deliverable = keyframeState == KeyframeState::none || key ||
                     (keyframeState == KeyframeState::wanted && acceptable_recovery(*f.meta));
  if (!deliverable) {
    trace(now, number, &f, stats::RxFate::skipped);
    counters.skipped += 1;
    return;
  }
  trace(now, number, &f, stats::RxFate::delivered);
  keyframeState = KeyframeState::none;
  if (key) keyframeRequestPending = false;
  if (lastDeliveryAt && ago(now, *lastDeliveryAt) > settings.freezeThreshold && number > lastDelivered + 1) {
    counters.freezes += 1;
    counters.freezeTimeUs += ago(now, *lastDeliveryAt);
  }
  lastDelivered = number;
  lastDeliveryAt = now;
  counters.delivered += 1;
  deliveries.push_back(now);
  while (!deliveries.empty() && ago(now, deliveries.front()) > 2'000'000) deliveries.pop_front();
  out.push_back({stream, number, *f.meta, std::move(*f.au), f.firstArrival, now});
}

void VideoStreamReceiver::refresh_quiet(Micros now) {
  Micros q = quiet_period();
  for (auto& [n, f] : frames) {
    if (f.complete() || f.placeholder) continue;
    if (!f.gapAt && now >= f.lastFresh + q) {
      f.gapAt = now;
      f.silentGap = true;
    }
    for (auto& blk : f.blocks) {
      if (!blk || blk->complete() || blk->gapAt) continue;
      if (now >= blk->lastArrival + q) {
        blk->gapAt = now;
        blk->silentGap = true;
      }
    }
  }
}

void VideoStreamReceiver::note_answer(Micros answer) {
  answers.push_back(answer);
  while (answers.size() > 64) answers.pop_front();
  answerMax = *std::max_element(answers.begin(), answers.end());
}

void VideoStreamReceiver::trace(Micros now, uint32_t number, const Frame* f, stats::RxFate fate) {
  stats::RxTrace t;
  t.stream = stream;
  t.frame = number;
  t.fate = fate;
  t.decidedUs = now;
  if (f) {
    if (f->meta) {
      t.kind = uint8_t(f->meta->kind);
      t.auBytes = f->meta->auLen;
      t.captureUs = f->meta->captureUs;
    }
    t.firstArrivalUs = f->firstArrival;
    t.lastArrivalUs = f->lastArrival;
    t.completedUs = f->completedAt;
    t.shards = f->shards;
    t.fec = f->fec;
    t.retx = f->retx;
    t.nackItems = f->nackItemCount;
  }
  if (traces.size() >= kMaxTraces) {
    traces.pop_front();
    tracesDropped += 1;
  }
  traces.push_back(t);
}

}  // namespace kk_link_media::video_rx
