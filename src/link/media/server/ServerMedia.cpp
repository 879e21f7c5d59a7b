// The media sender's streams and frames: turning access units, Opus packets and cursor
// updates into queued datagrams.
#include "link/media/server/ServerMedia.h"

#include <algorithm>
#include <cmath>

#include "link/media/wire/AudioDatagram.h"
#include "link/media/fec/Fec.h"
#include "link/media/wire/VideoHeader.h"

namespace kk_link_media::server {

using time::since;
using video_tx::SendError;
using wire::FrameKind;

ServerMedia::ServerMedia(const ServerConfig& config)
    : config_(config), rate_(config.rate), mtu_(config.mtu) {}

double ServerMedia::cap_for(double current, uint64_t e) const {
  double top = std::max(config_.maxFps, 1.0);
  auto step = [&](double bps) {
    for (auto& [stepBps, fps] : config_.fpsLadder)
      if (double(stepBps) <= bps) return std::min(fps, top);
    return top;
  };
  double down = step(double(e));
  double up = step(double(e) / config_.fpsRaiseFactor);
  return down < current ? down : std::max(current, up);
}

void ServerMedia::open_video(uint8_t stream) {
  double cap = config_.maxFps;
  if (announced_) cap = cap_for(config_.maxFps, announced_->encoder);
  video_.erase(stream);
  video_.emplace(stream, video_tx::VideoStreamSender(stream, config_, cap));
}

void ServerMedia::close_video(uint8_t stream) {
  video_.erase(stream);
  cursor_.erase(stream);
}

std::optional<double> ServerMedia::frame_rate_cap(uint8_t stream) const {
  auto it = video_.find(stream);
  if (it == video_.end()) return std::nullopt;
  return it->second.fpsCap;
}

bool ServerMedia::can_send_frame(Micros now, uint8_t stream, uint64_t transportQueued,
                                 std::optional<uint64_t> transportSpace) {
  auto g = send_gate(now, stream, transportQueued, transportSpace);
  return g && g->open;
}

const video_tx::VideoStreamSender* ServerMedia::video(uint8_t stream) const {
  auto it = video_.find(stream);
  return it == video_.end() ? nullptr : &it->second;
}

const audio::AudioStreamSender* ServerMedia::audio(uint8_t stream) const {
  auto it = audio_.find(stream);
  return it == audio_.end() ? nullptr : &it->second;
}

SendResult<uint32_t> ServerMedia::send_frame(Micros now, uint8_t stream, const wire::FrameMeta& meta,
                                             ByteView au) {
  double loss = measured_loss(now);
  auto it = video_.find(stream);
  if (it == video_.end()) return SendError::UnknownStream;
  video_tx::VideoStreamSender& vs = it->second;
  uint64_t shard = mtu_ < 20 ? 0 : mtu_ - 20;
  shard = std::min<uint64_t>(shard & ~uint64_t(1), 65534);
  if (shard == 0) return SendError::DatagramTooSmall;
  if (au.size() >= (uint64_t(1) << 32)) return SendError::BadSize;
  Bytes payload;
  payload.reserve(wire::kFrameMetaSize + au.size());
  wire::FrameMeta m = meta;
  m.auLen = uint32_t(au.size());
  m.write(payload);
  payload.insert(payload.end(), au.begin(), au.end());
  auto plan = fec::plan_blocks(payload.size(), shard);
  if (!plan) return SendError::BadSize;

  uint32_t number = vs.nextFrame;
  vs.nextFrame = vs.nextFrame == 0xFFFFFFFF || vs.nextFrame == 0 ? 1 : vs.nextFrame + 1;
  if (number == 0) number = 1;
  // Counted from the look at the gate that let the picture be encoded, the interval leaves
  // the encode out: counted from here, each frame's encode time was added to the next one's
  // wait, and a picture captured one interval after the last waited for the gate.
  const bool looked = vs.openedAt && since(now, *vs.openedAt) < vs.frame_interval();
  vs.lastFrameAt = looked ? *vs.openedAt : now;
  vs.openedAt.reset();
  bool key = meta.kind == FrameKind::key, recovery = meta.kind == FrameKind::recovery;
  uint8_t frameFlags = key ? wire::kFlagKey : recovery ? wire::kFlagRecovery : 0;
  bool single = plan->size() == 1 && plan->front().k == 1;
  vs.fecRatio = vs.config.fec.ratio(loss);

  video_tx::SentFrame sf;
  sf.queuedAt = now;
  sf.frame = number;
  sf.flags = frameFlags;
  uint64_t wireBytes = 0, datagrams = 0, parityCount = 0;
  for (size_t b = 0; b < plan->size(); ++b) {
    const fec::BlockPlan& bp = (*plan)[b];
    video_tx::SentBlock block;
    for (uint64_t i = 0; i < bp.k; ++i) {
      uint64_t from = bp.offset + i * bp.shard_size;
      uint64_t to = std::min(bp.offset + bp.len, from + bp.shard_size);
      Bytes s(payload.begin() + long(std::min<uint64_t>(from, payload.size())),
              payload.begin() + long(std::min<uint64_t>(to, payload.size())));
      s.resize(bp.shard_size, 0);
      block.shards.push_back(std::move(s));
    }
    uint32_t m = vs.config.fec.parity(bp.k, loss, key, recovery, single);
    std::vector<fec::Shard> parity = fec::encode_parity(std::span<const fec::Shard>(block.shards), bp.k, m);
    for (auto& p : parity) block.shards.push_back(std::move(p));
    block.k = uint16_t(bp.k);
    block.m = uint16_t(parity.size());
    block.shardSize = uint16_t(bp.shard_size);
    block.retx.resize(block.shards.size());
    bool last = b + 1 == plan->size();
    for (size_t i = 0; i < block.shards.size(); ++i) {
      wire::VideoHeader h;
      h.stream = stream;
      h.flags = uint8_t(frameFlags | (i >= bp.k ? wire::kFlagParity : 0) | (last ? wire::kFlagLastBlock : 0));
      h.block = uint8_t(b);
      h.frame = number;
      h.shardIndex = uint16_t(i);
      h.k = block.k;
      h.m = block.m;
      h.shardSize = block.shardSize;
      Bytes d;
      d.reserve(wire::kVideoHeaderSize + block.shardSize);
      h.write(d);
      d.insert(d.end(), block.shards[i].begin(), block.shards[i].end());
      wireBytes += d.size();
      ++datagrams;
      if (i >= bp.k) ++parityCount;
      videoQueue_.push_back(std::move(d));
    }
    sf.blocks.push_back(std::move(block));
  }
  tail_.reset();  // this frame's shards follow the last one's

  if (key) {
    vs.lastRefresh = number;
    vs.lastRecoveryNeeded.reset();
    vs.lastKeyframeNeeded.reset();
  } else if (recovery) {
    vs.lastRefresh = number;
    vs.lastRecoveryNeeded.reset();
  } else {
    vs.frameSizeEstimate =
        vs.frameSizeEstimate == 0 ? double(wireBytes) : 0.8 * vs.frameSizeEstimate + 0.2 * double(wireBytes);
  }
  vs.sent.push_back(std::move(sf));
  vs.drop_old_frames(now);
  uint64_t ahead = queuedVideoBytes_;
  queuedVideoBytes_ += wireBytes;

  TxTrace t;
  t.stream = stream;
  t.frame = number;
  t.kind = uint8_t(meta.kind);
  t.auBytes = uint32_t(au.size());
  t.wireBytes = uint32_t(std::min<uint64_t>(wireBytes, 0xFFFFFFFF));
  t.datagrams = uint16_t(std::min<uint64_t>(datagrams, 65535));
  t.parity = uint16_t(std::min<uint64_t>(parityCount, 65535));
  t.enqueuedUs = now;
  t.queuedAhead = uint32_t(std::min<uint64_t>(ahead, 0xFFFFFFFF));
  t.targetBps = uint64_t(rate_.target());
  t.pacingBps = pacing_bps(now);
  t.fecRatio = float(vs.fecRatio);
  t.queueDelayUs = rate_.queue_delay();
  t.rttUs = rtt_.latest();
  openTraces_.push_back(t);
  finish_traces(now);
  if (key) rate_.set_last_keyframe(now);
  return number;
}

void ServerMedia::open_audio(uint8_t stream) {
  audio_.erase(stream);
  audio_.emplace(stream, audio::AudioStreamSender(stream));
}

SendResult<uint32_t> ServerMedia::send_audio(Micros now, uint8_t stream, uint64_t timeUs, ByteView packet) {
  // Written so that a datagram size of 0 (the peer takes no datagrams) cannot wrap.
  if (packet.size() + wire::kAudioHeaderSize > mtu_) return SendError::BadSize;
  auto it = audio_.find(stream);
  if (it == audio_.end()) return SendError::UnknownStream;
  audio::AudioStreamSender& as = it->second;
  uint32_t aseq = as.nextAseq++;

  wire::AudioDatagram a;
  a.stream = stream;
  a.aseq = aseq;
  a.timeUs = timeUs;
  a.primary = packet;
  size_t size = wire::kAudioHeaderSize + packet.size();
  size_t taken = 0;
  for (auto p = as.lastPackets.rbegin(); p != as.lastPackets.rend() && taken < as.redundancyDepth; ++p, ++taken) {
    if (size + 4 + p->second.size() > mtu_) break;
    size += 4 + p->second.size();
    a.entries.push_back({uint16_t(aseq - p->first), p->second});
  }
  Bytes d;
  d.reserve(size);
  a.write(d);

  as.lastPackets.emplace_back(aseq, Bytes(packet.begin(), packet.end()));
  while (as.lastPackets.size() > 2) as.lastPackets.pop_front();
  as.packetsSent += 1;
  as.byteWindow.emplace_back(now, d.size());
  while (!as.byteWindow.empty() && now > as.byteWindow.front().first &&
         now - as.byteWindow.front().first > 2'000'000)
    as.byteWindow.pop_front();
  audioQueue_.push_back(std::move(d));
  return aseq;
}

void ServerMedia::send_cursor(uint8_t stream, ByteView json) {
  if (json.size() + wire::kCursorHeaderSize > mtu_) return;
  auto it = cursor_.find(stream);
  if (it == cursor_.end()) it = cursor_.emplace(stream, CursorSender(stream)).first;
  it->second.pending = Bytes(json.begin(), json.end());
}

std::optional<ServerMediaEvent> ServerMedia::poll_event() {
  if (events_.empty()) return std::nullopt;
  ServerMediaEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

}  // namespace kk_link_media::server
