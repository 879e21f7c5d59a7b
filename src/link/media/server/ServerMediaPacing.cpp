// The media sender's output side: which datagram leaves next, how fast video may leave, when
// to call again, the encoder bitrate announcements and the send gate.
#include <algorithm>
#include <cmath>

#include "link/media/wire/CursorDatagram.h"
#include "link/media/wire/DatagramHeader.h"
#include "link/media/server/ServerMedia.h"
#include "link/media/wire/VideoHeader.h"

namespace kk_link_media::server {

using time::since;

uint64_t ServerMedia::pacing_bps(Micros now) const {
  const rate::RateConfig& rc = rate_.config();
  double T = rate_.target();
  double boost = rc.pacingBoost * T;
  auto peak = rate_.delivered_peak_bps();
  auto until = rate_.delivered_peak_until();
  if (peak && until && now < *until) boost = std::fmin(boost, *peak * rc.peakPacingFactor);
  double share = 1;
  bool any = false;
  for (auto& [id, vs] : video_) {
    double s = std::sqrt(vs.fpsCap / std::max(config_.maxFps, 1.0));
    share = any ? std::min(share, s) : s;
    any = true;
  }
  double B = std::trunc(std::fmax(boost, 1.1 * T));
  double Tp = std::trunc(T);
  double pacing = std::fmin(std::fmax(std::fmax(B - Tp, 0.0) * share + Tp, 1.1 * Tp), std::fmax(B, 1.1 * Tp));
  return uint64_t(pacing);
}

void ServerMedia::stamp(Micros now, Bytes& d, size_t offset) {
  uint64_t seq = tseq_++;
  history_.push_back({seq, now, uint32_t(d.size()), false});
  while (!history_.empty() && since(now, history_.front().sentAt) > 5'000'000) history_.pop_front();
  if (d.size() >= offset + 4) set32(&d[offset], uint32_t(seq));
  rate_.on_sent(now, uint32_t(d.size()));
  totalSent_ += d.size();
}

std::optional<Bytes> ServerMedia::poll_transmit(Micros now) {
  if (!controlQueue_.empty()) {
    Bytes d = std::move(controlQueue_.front());
    controlQueue_.pop_front();
    return d;
  }
  double P = double(pacing_bps(now)) / 8;
  double cap = std::max(P * 0.005, 2.0 * double(mtu_));
  if (idle_) {
    budget_ = cap;
  } else {
    double elapsed = budgetAt_ ? double(since(now, *budgetAt_)) / 1e6 : 0;
    budget_ = std::min(budget_ + P * elapsed, cap);
  }
  budgetAt_ = now;
  idle_ = retxQueue_.empty() && videoQueue_.empty();

  if (!audioQueue_.empty()) {
    Bytes d = std::move(audioQueue_.front());
    audioQueue_.pop_front();
    stamp(now, d, 4);
    return d;
  }
  for (auto& [id, cs] : cursor_) {
    uint32_t cseq;
    const Bytes* json = nullptr;
    if (cs.pending) {
      cseq = cs.nextCseq;
      cs.nextCseq = cs.nextCseq == 0xFFFFFFFF || cs.nextCseq == 0 ? 1 : cs.nextCseq + 1;
      cs.lastSent = std::move(*cs.pending);
      cs.pending.reset();
      cs.lastCseq = cseq;
      cs.repeatAt = now + 50'000;
      json = &*cs.lastSent;
    } else if (cs.repeatAt && now >= *cs.repeatAt) {
      cs.repeatAt.reset();
      if (!cs.lastSent) continue;
      cseq = cs.lastCseq;
      json = &*cs.lastSent;
    } else {
      continue;
    }
    Bytes d;
    wire::CursorDatagram::write(d, id, 0, cseq, *json);
    stamp(now, d, 2);
    return d;
  }
  queue_tail_repeat(now);
  if (budget_ > 0 && (!retxQueue_.empty() || !videoQueue_.empty())) {
    std::deque<Bytes>& q = retxQueue_.empty() ? videoQueue_ : retxQueue_;
    const bool fresh = &q == &videoQueue_;
    Bytes d = std::move(q.front());
    q.pop_front();
    if (fresh && videoQueue_.empty() && config_.tailRepeatUs > 0) {
      // A frame of one datagram leaves nothing behind when that is lost, so its repeat goes
      // before any loss is measured too: the first loss of a quiet path would cost a frame
      // interval more than the round trip of its repair.
      auto v = wire::VideoHeader::parse(d);
      const bool alone = v && v->header.k == 1 && v->header.m == 0 && v->header.block == 0 &&
                         (v->header.flags & wire::kFlagLastBlock);
      if (v && (alone || measured_loss(now) > 0))
        tail_ = Tail{v->header.stream, v->header.frame, v->header.block, v->header.shardIndex, now + config_.tailRepeatUs};
    }
    queuedVideoBytes_ -= std::min<uint64_t>(queuedVideoBytes_, d.size());
    budget_ -= double(d.size());
    if (d.size() >= wire::kVideoHeaderSize) {
      uint8_t stream = d[1], flags = d[2];
      uint32_t frame = get32(&d[8]);
      if (TxTrace* t = find_trace(stream, frame)) {
        if (flags & wire::kFlagRetransmit) {
          if (t->retransmits < 65535) t->retransmits += 1;
        } else {
          if (!t->firstOutUs) t->firstOutUs = now;
          t->lastOutUs = now;
        }
      }
    }
    stamp(now, d, 4);
    return d;
  }
  return std::nullopt;
}

TxTrace* ServerMedia::find_trace(uint8_t stream, uint32_t frame) {
  for (auto it = openTraces_.rbegin(); it != openTraces_.rend(); ++it)
    if (it->stream == stream && it->frame == frame) return &*it;
  return nullptr;
}

std::optional<Micros> ServerMedia::poll_timeout(Micros now) const {
  std::optional<Micros> best;
  auto consider = [&](Micros t) { best = best ? std::min(*best, t) : t; };
  if (!controlQueue_.empty() || !audioQueue_.empty()) consider(now);
  if (!retxQueue_.empty() || !videoQueue_.empty()) {
    if (budget_ > 0) {
      consider(now);
    } else {
      double P = std::max(double(pacing_bps(now)) / 8, 1.0);
      Micros wait = Micros(std::max(std::ceil((1 - budget_) / P * 1e6), 1.0));
      consider(std::max(budgetAt_.value_or(now) + wait, now + 1));
    }
  }
  if (recheckAt_) consider(*recheckAt_);
  if (tail_) consider(std::max(tail_->at, now));
  for (auto& [id, cs] : cursor_) {
    if (cs.pending) consider(now);
    else if (cs.repeatAt) consider(*cs.repeatAt);
  }
  return best;
}

void ServerMedia::handle_timeout(Micros now) {
  if (recheckAt_ && now >= *recheckAt_) check_target(now);
}

void ServerMedia::check_target(Micros now) {
  uint64_t T = uint64_t(rate_.target());
  double available = double(T);
  if (!audio_.empty()) {
    uint64_t bytes = 0;
    for (auto& [id, as] : audio_)
      for (auto& [t, len] : as.byteWindow) bytes += len;
    available = std::max(double(T) - 4.0 * double(bytes), 0.0);
  }
  double ratio = config_.fec.ratio(measured_loss(now));
  uint64_t encoder = uint64_t((1 - ratio) * available * 0.95 / double(std::max<size_t>(video_.size(), 1)));
  recheckAt_.reset();
  if (announced_) {
    const Announcement& a = *announced_;
    bool now_ = T < a.target || double(encoder) < 0.95 * double(a.encoder);
    if (!now_) {
      if (T == a.target && double(encoder) <= 1.05 * double(a.encoder)) return;
      if (now < a.at + config_.announceHoldUs) {
        recheckAt_ = a.at + config_.announceHoldUs;
        return;
      }
    }
  }
  for (auto& [id, vs] : video_) vs.fpsCap = cap_for(vs.fpsCap, encoder);
  announced_ = Announcement{T, encoder, now};
  emit(TargetBitrate{T, encoder});
}

void ServerMedia::set_network(Micros now, uint8_t kind) {
  rate_.set_network(now, kind);
  check_target(now);
}

void ServerMedia::set_rtt(Micros now, Micros rtt) {
  rtt_.push(now, rtt);
  rate_.set_rtt(rtt);
}

std::optional<SendGate> ServerMedia::send_gate(Micros now, uint8_t stream, uint64_t transportQueued,
                                               std::optional<uint64_t> transportSpace) {
  auto it = video_.find(stream);
  if (it == video_.end()) return std::nullopt;
  video_tx::VideoStreamSender& vs = it->second;
  double T = rate_.target();
  double budget = (T / 8) / std::max(vs.fpsCap, 1.0) / double(std::max<size_t>(video_.size(), 1));
  double limit = budget * config_.queueLimitFactor;
  double estimate = vs.frameSizeEstimate > 0 ? vs.frameSizeEstimate : budget;
  uint64_t audioBytes = 0;
  for (auto& d : audioQueue_) audioBytes += d.size();
  SendGate g;
  g.ownQueued = audioBytes + queuedVideoBytes_;
  g.transportQueued = transportQueued;
  g.transportSpace = transportSpace;
  uint64_t queued = g.ownQueued + transportQueued;
  g.overQueue = limit < double(queued);
  bool shut = g.overQueue;
  if (!g.overQueue) {
    g.overSpace = transportSpace && estimate > double(*transportSpace);
    shut = g.overSpace;
  }
  if (vs.fpsCap < config_.maxFps && vs.lastFrameAt) {
    Micros interval = vs.frame_interval();
    g.tooSoon = since(now, *vs.lastFrameAt) < interval;
    if (g.tooSoon && !shut) g.opensIn = *vs.lastFrameAt + interval - now;
  }
  g.open = !shut && !g.tooSoon;
  if (g.open) vs.openedAt = now;
  g.budget = uint64_t(budget);
  g.limit = uint64_t(limit);
  g.estimate = uint64_t(estimate);
  g.targetBps = uint64_t(T);
  g.pacingBps = pacing_bps(now);
  g.fpsCap = vs.fpsCap;
  return g;
}

}  // namespace kk_link_media::server
