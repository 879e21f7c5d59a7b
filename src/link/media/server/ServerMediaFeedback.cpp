// The media sender's input side: transport reports, NACKs, frame and audio reports, input
// datagrams, and the statistics and traces read from the sender.
#include <algorithm>

#include "link/media/wire/DatagramHeader.h"
#include "link/media/wire/Feedback.h"
#include "link/media/wire/InputDatagram.h"
#include "link/media/server/ServerMedia.h"
#include "link/media/wire/VideoHeader.h"

namespace kk_link_media::server {

using time::since;

std::variant<std::monostate, wire::WireError> ServerMedia::handle_datagram(Micros now, ByteView d) {
  using wire::WireError;
  if (d.empty()) return WireError::truncated(1);
  if (!datagram::has_marker(d[0])) return WireError::bad_marker(uint8_t(d[0] & 0x0F));
  uint8_t channel = datagram::channel_of(d[0]);
  if (channel == datagram::kFeedbackChannel) {
    auto sections = wire::parse_feedback(d);
    if (!sections) return sections.error();
    for (const wire::FeedbackSection& s : sections.value()) {
      if (auto* t = std::get_if<wire::TransportReport>(&s)) handle_transport_report(now, *t);
      else if (auto* n = std::get_if<wire::Nack>(&s)) handle_nack(now, *n);
      else if (auto* f = std::get_if<wire::FrameReport>(&s)) handle_frame_report(now, *f);
      else if (auto* a = std::get_if<wire::AudioReport>(&s)) {
        auto it = audio_.find(a->stream);
        if (it != audio_.end())
          it->second.redundancyDepth = a->lossPermille < 5 ? 0 : a->lossPermille < 50 ? 1 : 2;
      }
    }
    check_target(now);
    return std::monostate{};
  }
  if (channel == datagram::kInputChannel) {
    auto in = wire::InputDatagram::parse(d);
    if (!in) return in.error();
    handle_input(now, in.value());
    return std::monostate{};
  }
  return WireError::wrong_channel(channel);
}

void ServerMedia::handle_transport_report(Micros now, const wire::TransportReport& r) {
  uint64_t R;
  if (refUs_) {
    int64_t w = int64_t(*refUs_) + int64_t(int32_t(r.refUs - uint32_t(*refUs_)));
    R = uint64_t(std::max<int64_t>(w, 0));
    if (R > *refUs_) refUs_ = R;
  } else {
    R = r.refUs;
    refUs_ = R;
  }
  uint64_t L = tseq_ == 0 ? 0 : tseq_ - 1;
  int64_t wb = int64_t(L) + int64_t(int32_t(r.baseTseq - uint32_t(L)));
  uint64_t base = uint64_t(std::max<int64_t>(wb, 0));
  std::vector<rate::PacketResult> results;
  if (!history_.empty()) {
    uint64_t oldest = history_.front().tseq;
    for (size_t i = 0; i < r.arrivals.size(); ++i) {
      uint64_t seq = base + i;
      if (seq < oldest || seq - oldest >= history_.size()) continue;
      TxRecord& rec = history_[seq - oldest];
      if (rec.reported) continue;
      rec.reported = true;
      uint16_t off = r.arrivals[i];
      results.push_back({off != wire::kNotReceived, R + 250 * uint64_t(off), seq, rec.sentAt, rec.len});
    }
  }
  if (!results.empty()) rate_.on_feedback(now, results);
}

void ServerMedia::handle_nack(Micros now, const wire::Nack& n) {
  Micros holdoff = rtt_.latest() ? std::max<Micros>(*rtt_.latest() / 2, 5'000) : 25'000;
  auto it = video_.find(n.stream);
  if (it == video_.end()) return;
  video_tx::VideoStreamSender& vs = it->second;
  vs.drop_old_frames(now);
  auto refreshable = [&](uint32_t f) { return f != 0 && vs.lastRefresh <= f && f < vs.nextFrame; };
  bool W = vs.config.recoveryOnNack &&
           (!vs.lastNackRecoveryCheck || since(now, *vs.lastNackRecoveryCheck) >= vs.config.nackRecoveryIntervalUs) &&
           std::any_of(n.items.begin(), n.items.end(), [&](const wire::NackItem& i) { return refreshable(i.frame); });
  bool wish = W;
  uint64_t queued = 0, bytes = 0;
  for (const wire::NackItem& item : n.items) {
    video_tx::SentFrame* sf = nullptr;
    if (!vs.sent.empty()) {
      uint32_t oldest = vs.sent.front().frame;
      uint32_t pos = item.frame - oldest;
      if (pos < vs.sent.size() && vs.sent[pos].frame == item.frame) sf = &vs.sent[pos];
    }
    if (!sf) {
      if (refreshable(item.frame)) wish = true;
      continue;
    }
    size_t firstBlock = item.block, lastBlock = item.block;
    if (item.shard == wire::kNackBlockAndLater) lastBlock = sf->blocks.size() ? sf->blocks.size() - 1 : 0;
    for (size_t b = firstBlock; b <= lastBlock && b < sf->blocks.size(); ++b) {
      video_tx::SentBlock& blk = sf->blocks[b];
      size_t from = 0, to = blk.shards.size();
      if (item.shard < wire::kNackBlockAndLater) {
        if (item.shard >= blk.shards.size()) continue;
        from = item.shard;
        to = item.shard + 1;
      }
      for (size_t i = from; i < to; ++i) {
        auto& rx = blk.retx[i];
        if (rx.done && since(now, rx.at) < holdoff) continue;
        rx.done = true;
        rx.at = now;
        Bytes d = retransmission(n.stream, *sf, b, i);
        bytes += d.size();
        ++queued;
        retxQueue_.push_back(std::move(d));
      }
    }
  }
  vs.retransmittedShards += queued;
  if (queued) tail_.reset();  // the retransmissions follow the tail
  queuedVideoBytes_ += bytes;
  if (wish) {
    if (W) vs.lastNackRecoveryCheck = now;
    if (!vs.lastRecoveryNeeded || since(now, *vs.lastRecoveryNeeded) >= vs.config.requestIntervalUs) {
      vs.lastRecoveryNeeded = now;
      emit(RecoveryNeeded{n.stream, vs.deliveredThrough ? std::optional<uint32_t>(vs.deliveredThrough) : std::nullopt});
    }
  }
}

void ServerMedia::handle_frame_report(Micros now, const wire::FrameReport& r) {
  uint32_t D = r.deliveredThrough;
  for (TxTrace& t : openTraces_) {
    if (t.stream != r.stream) continue;
    if (D >= t.frame && !t.deliveredUs && !t.lost) t.deliveredUs = now;
    if (std::find(r.lost.begin(), r.lost.end(), t.frame) != r.lost.end()) t.lost = true;
  }
  auto it = video_.find(r.stream);
  if (it == video_.end()) return;
  video_tx::VideoStreamSender& vs = it->second;
  if (vs.deliveredThrough < D && D < vs.nextFrame) {
    vs.deliveredThrough = D;
    emit(FrameDelivered{r.stream, D});
  }
  bool recover = false;
  for (uint32_t f : r.lost) {
    if (f != 0 && f < vs.nextFrame &&
        std::find(vs.recentlyLost.begin(), vs.recentlyLost.end(), f) == vs.recentlyLost.end()) {
      vs.recentlyLost.push_back(f);
      while (vs.recentlyLost.size() > 128) vs.recentlyLost.pop_front();
      vs.lostFrames += 1;
    }
    if (f != 0 && vs.lastRefresh <= f && f < vs.nextFrame) recover = true;
  }
  if (recover && (!vs.lastRecoveryNeeded || since(now, *vs.lastRecoveryNeeded) >= vs.config.requestIntervalUs)) {
    vs.lastRecoveryNeeded = now;
    emit(RecoveryNeeded{r.stream, vs.deliveredThrough ? std::optional<uint32_t>(vs.deliveredThrough) : std::nullopt});
  }
  if (r.keyframeRequest &&
      (!vs.lastKeyframeNeeded || since(now, *vs.lastKeyframeNeeded) >= vs.config.requestIntervalUs)) {
    vs.lastKeyframeNeeded = now;
    emit(KeyframeNeeded{r.stream});
  }
}

void ServerMedia::handle_input(Micros, const wire::InputDatagram& in) {
  std::vector<wire::InputDatagram::Event> events = in.events;
  std::stable_sort(events.begin(), events.end(), [](auto& a, auto& b) { return a.seq < b.seq; });
  for (const auto& e : events) {
    if (e.kind == wire::InputKind::move) {
      if (e.seq > highestDiscrete_ && e.seq > highestMove_) {
        highestMove_ = e.seq;
        emit(InputReceived{{e.seq, e.kind, Bytes(e.json.begin(), e.json.end())}});
      }
    } else {
      ackDue_ = true;
      if (e.seq > highestDiscrete_) {
        highestDiscrete_ = e.seq;
        emit(InputReceived{{e.seq, e.kind, Bytes(e.json.begin(), e.json.end())}});
      }
    }
  }
  if (ackDue_) {
    ackDue_ = false;
    controlQueue_.push_back(wire::encode_feedback({wire::InputAck{highestDiscrete_}}));
  }
}

void ServerMedia::request_keyframe(Micros now, uint8_t stream) {
  auto it = video_.find(stream);
  if (it == video_.end()) return;
  auto& vs = it->second;
  if (vs.lastKeyframeNeeded && since(now, *vs.lastKeyframeNeeded) < vs.config.requestIntervalUs) return;
  vs.lastKeyframeNeeded = now;
  emit(KeyframeNeeded{stream});
}

void ServerMedia::on_persistent_congestion(Micros now) {
  rate_.on_persistent_congestion(now);
  check_target(now);
}

stats::MediaStats ServerMedia::stats(Micros now) {
  stats::MediaStats s;
  uint64_t rec = 0, lost = 0;
  bool any = false;
  const auto& samples = rate_.report_samples();
  for (auto it = samples.rbegin(); it != samples.rend(); ++it) {
    if (since(now, it->time) > rate_.config().reportHistoryUs) break;
    rec += it->received;
    lost += it->lost;
    any = true;
  }
  s.lossPct = any && rec + lost > 0 ? 100.0 * double(lost) / double(rec + lost) : 0.0;
  s.targetBps = uint64_t(rate_.target());
  s.jitterMs = double(rate_.jitter()) / 1000;
  s.sentBps = rate_.sent_rate(now);
  s.atUs = now;
  s.sentBytes = totalSent_;
  s.mediaReceived = rate_.total_received();
  s.mediaMissing = rate_.total_lost();
  for (auto& [id, vs] : video_) {
    s.retransmits += vs.retransmittedShards;
    s.lostFrames += vs.lostFrames;
  }
  s.rateCuts = rate_.rate_cuts() - std::min(rate_.rate_cuts(), rate_.loss_cuts());
  s.rateLossCuts = rate_.loss_cuts();
  if (!audio_.empty()) {
    uint8_t red = 0;
    for (auto& [id, as] : audio_) red = std::max(red, as.redundancyDepth);
    s.audioRed = red;
  }
  return s;
}

void ServerMedia::finish_traces(Micros now) {
  while (!openTraces_.empty()) {
    const TxTrace& t = openTraces_.front();
    bool done = ((t.deliveredUs || t.lost) && t.lastOutUs) || openTraces_.size() > 2048 ||
                since(now, t.enqueuedUs) >= 3'000'000;
    if (!done) break;
    if (finishedTraces_.size() >= 4096) finishedTraces_.pop_front();
    finishedTraces_.push_back(t);
    openTraces_.pop_front();
  }
}

std::vector<TxTrace> ServerMedia::take_tx_traces(Micros now) {
  finish_traces(now);
  std::vector<TxTrace> out(finishedTraces_.begin(), finishedTraces_.end());
  finishedTraces_.clear();
  return out;
}

Bytes ServerMedia::retransmission(uint8_t stream, const video_tx::SentFrame& sf, size_t b, size_t i) {
  const video_tx::SentBlock& blk = sf.blocks[b];
  const bool lastOfFrame = b + 1 == sf.blocks.size();
  wire::VideoHeader h;
  h.stream = stream;
  h.flags = uint8_t(sf.flags | (i >= blk.k ? wire::kFlagParity : 0) | (lastOfFrame ? wire::kFlagLastBlock : 0) |
                    wire::kFlagRetransmit);
  h.block = uint8_t(b);
  h.frame = sf.frame;
  h.shardIndex = uint16_t(i);
  h.k = blk.k;
  h.m = blk.m;
  h.shardSize = blk.shardSize;
  Bytes d;
  h.write(d);
  d.insert(d.end(), blk.shards[i].begin(), blk.shards[i].end());
  return d;
}

void ServerMedia::queue_tail_repeat(Micros now) {
  if (!tail_ || now < tail_->at) return;
  const Tail tail = *tail_;
  tail_.reset();
  if (!videoQueue_.empty() || !retxQueue_.empty()) return;
  auto it = video_.find(tail.stream);
  if (it == video_.end() || it->second.sent.empty()) return;
  const video_tx::SentFrame& sf = it->second.sent.back();
  if (sf.frame != tail.frame || tail.block >= sf.blocks.size() || tail.shard >= sf.blocks[tail.block].shards.size())
    return;
  Bytes d = retransmission(tail.stream, sf, tail.block, tail.shard);
  queuedVideoBytes_ += d.size();
  retxQueue_.push_back(std::move(d));
}

}  // namespace kk_link_media::server
