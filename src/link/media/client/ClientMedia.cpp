// The media receiver's intake: every datagram kind, stream opening and closing, RTT and loss
// bookkeeping and the timers.
#include "link/media/client/ClientMedia.h"

#include <algorithm>

#include "link/media/wire/AudioDatagram.h"
#include "link/media/wire/DatagramHeader.h"
#include "link/media/wire/VideoHeader.h"

namespace kk_link_media::client {

using time::since;
using wire::WireError;

ClientMedia::ClientMedia(const ClientConfig& config) : config_(config) {}

const video_rx::VideoStreamReceiver* ClientMedia::video(uint8_t stream) const {
  auto it = videos_.find(stream);
  return it == videos_.end() ? nullptr : &it->second;
}

const audio::AudioStreamReceiver* ClientMedia::audio(uint8_t stream) const {
  auto it = audios_.find(stream);
  return it == audios_.end() ? nullptr : &it->second;
}

video_rx::VideoStreamReceiver& ClientMedia::video_or_open(uint8_t stream) {
  auto it = videos_.find(stream);
  if (it == videos_.end()) {
    video_rx::VideoStreamReceiver r(stream, config_.video, rtt_.latest().value_or(medianRtt_), medianRtt_);
    it = videos_.emplace(stream, std::move(r)).first;
  }
  return it->second;
}

void ClientMedia::open_video(uint8_t stream) {
  closedVideos_.erase(stream);
  videos_.erase(stream);
  video_or_open(stream);
  cursorSeqs_[stream] = 0;
}

void ClientMedia::close_video(uint8_t stream) {
  videos_.erase(stream);
  cursorSeqs_.erase(stream);
  closedVideos_.insert(stream);
  probes_.erase(stream);
}

void ClientMedia::open_audio(uint8_t stream) {
  closedAudios_.erase(stream);
  audios_.erase(stream);
  audios_.emplace(stream, audio::AudioStreamReceiver(stream));
}

void ClientMedia::close_audio(uint8_t stream) {
  audios_.erase(stream);
  closedAudios_.insert(stream);
}

void ClientMedia::record_arrival(Micros now, uint32_t t) {
  uint64_t e = t;
  if (highestTseq_) {
    int64_t x = int64_t(*highestTseq_) + int64_t(int32_t(t - uint32_t(*highestTseq_)));
    e = uint64_t(std::max<int64_t>(x, 0));
    highestTseq_ = std::max(*highestTseq_, e);
  } else {
    highestTseq_ = e;
  }
  if (reportBase_ && e < *reportBase_) {
    lateArrivals_ += 1;
    return;
  }
  if (!reportBase_) reportBase_ = e;
  arrivalTimes_.emplace(e, now);
  maxTseq_ = maxTseq_ ? std::max(*maxTseq_, e) : e;
}

std::variant<std::monostate, WireError> ClientMedia::handle_datagram(Micros now, ByteView d) {
  std::variant<std::monostate, WireError> result = std::monostate{};
  auto fail = [&](WireError e) { result = e; };
  do {
    if (d.empty()) {
      fail(WireError::truncated(1));
      break;
    }
    if (!datagram::has_marker(d[0])) {
      fail(WireError::bad_marker(uint8_t(d[0] & 0x0F)));
      break;
    }
    uint8_t ch = datagram::channel_of(d[0]);
    if (ch != datagram::kVideoChannel && ch != datagram::kAudioChannel && ch != datagram::kFeedbackChannel &&
        ch != datagram::kCursorChannel) {
      fail(WireError::wrong_channel(ch));
      break;
    }
    if (ch != datagram::kFeedbackChannel) {
      size_t need = ch == datagram::kCursorChannel ? 6 : 8;
      if (d.size() < need) {
        fail(WireError::truncated(need));
        break;
      }
      record_arrival(now, get32(&d[ch == datagram::kCursorChannel ? 2 : 4]));
      lastMediaAt_ = now;
      if (!feedbackAt_) feedbackAt_ = now + config_.feedbackInterval;
    }
    if (ch == datagram::kVideoChannel) {
      auto v = wire::VideoHeader::parse(d);
      if (!v) {
        fail(v.error());
        break;
      }
      if (closedVideos_.count(v->header.stream)) break;
      video_or_open(v->header.stream).intake(now, v->header, v->payload, delivered_);
    } else if (ch == datagram::kAudioChannel) {
      auto a = wire::AudioDatagram::parse(d);
      if (!a) {
        fail(a.error());
        break;
      }
      if (closedAudios_.count(a->stream)) break;
      auto it = audios_.find(a->stream);
      if (it == audios_.end()) it = audios_.emplace(a->stream, audio::AudioStreamReceiver(a->stream)).first;
      std::vector<AudioPacket> out;
      it->second.intake(a.value(), out);
      for (auto& p : out) events_.push_back(std::move(p));
    } else if (ch == datagram::kCursorChannel) {
      if (d.size() < 10) {
        fail(WireError::truncated(10));
        break;
      }
      uint8_t stream = d[1];
      uint32_t cseq = get32(&d[6]);
      if (closedVideos_.count(stream)) break;
      uint32_t& last = cursorSeqs_[stream];
      if (cseq > last) {
        last = cseq;
        events_.push_back(CursorUpdate{stream, cseq, Bytes(d.begin() + 10, d.end())});
      }
    } else {
      auto sections = wire::parse_feedback(d);
      if (!sections) {
        fail(sections.error());
        break;
      }
      for (auto& s : sections.value())
        if (auto* ack = std::get_if<wire::InputAck>(&s)) handle_input_ack(now, ack->through);
    }
  } while (false);
  if (result.index() == 1) unreadable_ += 1;
  flush(now);
  return result;
}

void ClientMedia::handle_timeout(Micros now) {
  for (auto& [id, v] : videos_) v.advance(now, delivered_);
  flush(now);
}

std::optional<Micros> ClientMedia::poll_timeout(Micros now) const {
  std::optional<Micros> best;
  auto consider = [&](Micros t) { best = best ? std::min(*best, t) : t; };
  if (feedbackNow_ || !transmitQueue_.empty() || inputUrgent_) consider(now);
  if (repeatAt_) consider(*repeatAt_);
  if (!inputQueue_.empty()) {
    if (resendAt_) consider(*resendAt_);
    consider(inputQueue_.front().queuedAt + config_.inputExpiry);
  }
  if (feedbackAt_) consider(*feedbackAt_);
  if (nackRepeatAt_) consider(*nackRepeatAt_);
  for (auto& [id, v] : videos_)
    if (auto t = v.next_instant(now)) consider(*t);
  return best;
}

// GCC 12 reports a false maybe-uninitialized on moving this variant into the optional.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
std::optional<ClientMediaEvent> ClientMedia::poll_event() {
  if (events_.empty()) return std::nullopt;
  std::optional<ClientMediaEvent> e(std::in_place, std::move(events_.front()));
  events_.pop_front();
  return e;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void ClientMedia::set_rtt(Micros now, Micros rtt) {
  rtt_.push(now, rtt);
  medianRtt_ = rtt_.percentile(0.5).value_or(rtt);
  if (lossHistory_.empty() || since(now, lossHistory_.back().first) >= 500'000) {
    uint64_t rec = 0, miss = 0;
    for (auto& r : reportWindow_) rec += r.received, miss += r.missing;
    lossHistory_.emplace_back(now, rec + miss == 0 ? 0.0 : double(miss) / double(rec + miss));
  }
  while (!lossHistory_.empty() && since(now, lossHistory_.front().first) > 10'000'000) lossHistory_.pop_front();
  lossFloor_ = 0;
  if (!lossHistory_.empty() && since(now, lossHistory_.front().first) >= 5'000'000) {
    lossFloor_ = lossHistory_.front().second;
    for (auto& [t, l] : lossHistory_) lossFloor_ = std::min(lossFloor_, l);
  }
  for (auto& [id, v] : videos_) {
    v.latestRtt = rtt;
    v.medianRtt = medianRtt_;
    v.lossFloor = lossFloor_;
  }
}

void ClientMedia::frame_decoded(Micros, uint8_t stream, uint32_t frame, bool ok) {
  auto it = videos_.find(stream);
  if (it == videos_.end()) return;
  auto& v = it->second;
  if (!ok) {
    decodeFailures_ += 1;
    v.keyframeState = video_rx::KeyframeState::requested;
    v.keyframeRequestPending = true;
    v.reportDue = true;
  } else if (v.decodedThrough < frame && frame <= v.lastDelivered) {
    v.decodedThrough = frame;
  }
  if (v.reportDue) feedbackNow_ = true;
}

}  // namespace kk_link_media::client
