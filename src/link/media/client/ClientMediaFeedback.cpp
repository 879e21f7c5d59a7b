// The media receiver's sending half: input with its repeats, feedback rounds and the flush
// step that turns the streams' decisions into events and NACK items.
#include <algorithm>

#include "link/media/client/ClientMedia.h"

namespace kk_link_media::client {

using time::since;

std::variant<uint32_t, InputError> ClientMedia::send_input(Micros now, wire::InputKind kind, ByteView json) {
  if (json.size() > 65535 || config_.mtu < json.size() + 11) return InputError::TooLarge;
  if (kind == wire::InputKind::discrete && inputQueue_.size() >= config_.inputQueueMax) return InputError::Overflow;
  uint32_t seq = nextInputSeq_;
  nextInputSeq_ = seq + 1 == 0 ? 1 : seq + 1;
  QueuedInput q{std::nullopt, Bytes(json.begin(), json.end()), now, seq, 0};
  if (kind == wire::InputKind::discrete)
    inputQueue_.push_back(std::move(q));
  else
    moveSlot_ = std::move(q);
  inputsQueued_ += 1;
  inputUrgent_ = true;
  repeatAt_ = now + config_.inputRepeat;
  return seq;
}

void ClientMedia::request_keyframe(uint8_t stream) {
  auto it = videos_.find(stream);
  if (it == videos_.end()) return;
  it->second.keyframeState = video_rx::KeyframeState::requested;
  it->second.keyframeRequestPending = true;
  it->second.reportDue = true;
  feedbackNow_ = true;
}

void ClientMedia::handle_input_ack(Micros now, uint32_t t) {
  if (t <= ackedThrough_ && ackedThrough_ != 0) return;
  size_t removed = 0;
  while (!inputQueue_.empty() && inputQueue_.front().seq <= t) {
    const QueuedInput& q = inputQueue_.front();
    if (q.sentAt) {
      inputRtts_.push_back(double(since(now, *q.sentAt)) / 1000.0);
      while (inputRtts_.size() > 512) inputRtts_.pop_front();
    }
    inputsAcked_ += 1;
    ++removed;
    inputQueue_.pop_front();
  }
  ackedThrough_ = std::max(ackedThrough_, t);
  if (inputQueue_.empty()) resendAt_.reset();
  if (removed) outcomes_.push_back({true, t});
}

std::optional<Bytes> ClientMedia::build_input(Micros now, bool queueWasEmpty) {
  // A datagram size below the header leaves no budget rather than a wrapped one.
  uint64_t budget = config_.mtu < 4 ? 0 : config_.mtu - 4;
  bool carryMove = false;
  if (moveSlot_ && !(inputQueue_.empty() && moveSlot_->sends > 1)) {
    uint64_t cost = moveSlot_->json.size() + 7;
    if (cost <= budget) {
      budget -= cost;
      carryMove = true;
    } else {
      budget = 0;
    }
  }
  wire::InputDatagram d;
  for (QueuedInput& q : inputQueue_) {
    uint64_t cost = q.json.size() + 7;
    if (cost > budget) break;
    budget -= cost;
    if (!q.sentAt) q.sentAt = now;
    d.events.push_back({q.seq, wire::InputKind::discrete, q.json});
  }
  if (carryMove) {
    if (moveSlot_->sends < 255) moveSlot_->sends += 1;
    if (!moveSlot_->sentAt) moveSlot_->sentAt = now;
    wire::InputDatagram::Event m{moveSlot_->seq, wire::InputKind::move, moveSlot_->json};
    auto at = std::find_if(d.events.begin(), d.events.end(), [&](auto& e) { return e.seq > m.seq; });
    d.events.insert(at, m);
  }
  if (d.events.empty()) return std::nullopt;
  Bytes out;
  d.write(out);
  if (!queueWasEmpty)
    resendAt_ = now + std::max(config_.inputResendMin, latest_rtt() / 4);
  else
    resendAt_.reset();
  inputDatagrams_ += 1;
  return out;
}

std::optional<Bytes> ClientMedia::poll_transmit(Micros now) {
  while (!inputQueue_.empty() && since(now, inputQueue_.front().queuedAt) >= config_.inputExpiry) {
    inputsExpired_ += 1;
    outcomes_.push_back({false, inputQueue_.front().seq});
    inputQueue_.pop_front();
  }
  if (moveSlot_ && since(now, moveSlot_->queuedAt) >= config_.inputExpiry) moveSlot_.reset();

  std::optional<Bytes> input;
  bool repeatCame = repeatAt_ && now >= *repeatAt_;
  bool due = inputUrgent_ || repeatCame || (resendAt_ && now >= *resendAt_ && !inputQueue_.empty());
  if (due) {
    inputUrgent_ = false;
    if (repeatCame) repeatAt_.reset();
    input = build_input(now, inputQueue_.empty());
  }
  if (!outcomes_.empty()) flush(now);
  if (input) return input;
  if (transmitQueue_.empty()) {
    if (nackRepeatAt_ && now >= *nackRepeatAt_) {
      std::vector<wire::FeedbackSection> copies = std::move(nackRepeatSections_);
      nackRepeatSections_.clear();
      nackRepeatAt_.reset();
      pack(copies);
    }
    if (feedbackNow_ || (feedbackAt_ && now >= *feedbackAt_)) feedback_round(now);
  }
  if (transmitQueue_.empty()) return std::nullopt;
  Bytes d = std::move(transmitQueue_.front());
  transmitQueue_.pop_front();
  return d;
}

void ClientMedia::feedback_round(Micros now) {
  feedbackNow_ = false;
  const uint64_t limit = std::max<uint64_t>(config_.mtu, 64);
  std::vector<wire::FeedbackSection> sections;
  std::vector<wire::FeedbackSection> nacks;
  const size_t perNack = (limit - 8) / 7;
  for (auto& [id, v] : videos_) {
    std::vector<wire::NackItem> items = std::move(v.nackItems);
    v.nackItems.clear();
    for (size_t i = 0; i < items.size(); i += perNack) {
      wire::Nack n;
      n.stream = id;
      n.items.assign(items.begin() + long(i), items.begin() + long(std::min(items.size(), i + perNack)));
      nacks.push_back(std::move(n));
    }
  }
  if (config_.nackRepeat && !nacks.empty()) {
    if (!nackRepeatAt_) nackRepeatAt_ = now + *config_.nackRepeat;
    nackRepeatSections_.insert(nackRepeatSections_.end(), nacks.begin(), nacks.end());
  }
  sections.insert(sections.end(), nacks.begin(), nacks.end());

  const size_t perReport = (limit - 13) / 4;
  for (auto& [id, v] : videos_) {
    while (!v.lostList.empty() && since(now, v.lostList.front().second) > v.settings.lostRepeatAge)
      v.lostList.pop_front();
    v.reportDue = false;
    wire::FrameReport r;
    r.stream = id;
    r.deliveredThrough = v.decodedThrough;
    for (auto& [n, t] : v.lostList) {
      if (r.lost.size() >= perReport) break;
      r.lost.push_back(n);
    }
    r.keyframeRequest = v.keyframeRequestPending;
    sections.push_back(std::move(r));
  }

  if (now >= audioReportAt_ && !audios_.empty()) {
    audioReportAt_ = now + config_.audioReportInterval;
    for (auto& [id, a] : audios_) sections.push_back(wire::AudioReport{id, a.loss_permille()});
  }

  if (!arrivalTimes_.empty() && reportBase_ && maxTseq_ && *maxTseq_ >= *reportBase_) {
    uint64_t start = *reportBase_;
    if (*maxTseq_ - start > 8191) {
      start = *maxTseq_ - 8191;
      arrivalTimes_.erase(arrivalTimes_.begin(), arrivalTimes_.lower_bound(start));
    }
    const uint64_t perSection = std::min<uint64_t>((limit - 15) / 2, 65535);
    uint64_t received = 0, missing = 0;
    for (uint64_t first = start; first <= *maxTseq_; first += perSection) {
      uint64_t last = std::min(*maxTseq_, first + perSection - 1);
      wire::TransportReport t;
      t.baseTseq = uint32_t(first);
      std::optional<Micros> ref;
      for (auto it = arrivalTimes_.lower_bound(first); it != arrivalTimes_.end() && it->first <= last; ++it)
        ref = ref ? std::min(*ref, it->second) : it->second;
      t.refUs = uint32_t(ref.value_or(0));
      Micros refFull = ref.value_or(0);
      for (uint64_t s = first; s <= last; ++s) {
        auto it = arrivalTimes_.find(s);
        if (it == arrivalTimes_.end()) {
          t.arrivals.push_back(wire::kNotReceived);
          ++missing;
        } else {
          t.arrivals.push_back(uint16_t(std::min<uint64_t>((it->second - refFull) / 250, 0xFFFE)));
          arrivalTimes_.erase(it);
          ++received;
        }
      }
      sections.push_back(std::move(t));
    }
    reportBase_ = *maxTseq_ + 1;
    totalReceived_ += received;
    totalMissing_ += missing;
    reportWindow_.push_back({now, received, missing});
    while (!reportWindow_.empty() && since(now, reportWindow_.front().time) > 2'000'000) reportWindow_.pop_front();
  }
  pack(sections);
  if (lastMediaAt_ && since(now, *lastMediaAt_) < config_.feedbackIdle)
    feedbackAt_ = now + config_.feedbackInterval;
  else
    feedbackAt_.reset();
}

void ClientMedia::pack(const std::vector<wire::FeedbackSection>& sections) {
  const uint64_t limit = std::max<uint64_t>(config_.mtu, 64);
  std::vector<wire::FeedbackSection> current;
  size_t size = 2;
  for (const auto& s : sections) {
    size_t ss = wire::section_size(s);
    if (!current.empty() && (current.size() >= 255 || size + ss > limit)) {
      transmitQueue_.push_back(wire::encode_feedback(current));
      current.clear();
      size = 2;
    }
    current.push_back(s);
    size += ss;
  }
  if (!current.empty()) transmitQueue_.push_back(wire::encode_feedback(current));
}

void ClientMedia::flush(Micros now) {
  for (auto& [id, v] : videos_) {
    v.refresh_quiet(now);
    std::vector<wire::NackItem> items = v.collect_nacks(now);
    v.nackItems.insert(v.nackItems.end(), items.begin(), items.end());
    if (!items.empty() || v.reportDue) feedbackNow_ = true;
  }
  std::vector<VideoFrame> frames = std::move(delivered_);
  delivered_.clear();
  for (VideoFrame& f : frames) {
    auto p = probes_.find(f.stream);
    if (p != probes_.end()) {
      p->second.account(f.deliveredAtUs, f.au.size());
      auto v = videos_.find(f.stream);
      if (v != videos_.end() && v->second.decodedThrough < f.frame && f.frame <= v->second.lastDelivered)
        v->second.decodedThrough = f.frame;
      continue;
    }
    events_.push_back(std::move(f));
  }
  for (const Outcome& o : outcomes_) {
    if (o.acked)
      events_.push_back(InputAcked{o.value});
    else
      events_.push_back(InputFailed{o.value});
  }
  outcomes_.clear();
}

}  // namespace kk_link_media::client
