#include "link/core/session/TargetBitrate.h"

#include <algorithm>

namespace kk_link::cc {

constexpr auto relaxed = std::memory_order_relaxed;

TargetBitrate TargetBitrate::make(uint64_t start) {
  auto inner = std::make_shared<TargetInner>();
  inner->bps.store(std::max<uint64_t>(start, 1), relaxed);
  return TargetBitrate(inner);
}

TargetBitrate TargetBitrate::with_media(kk_link_media::SharedTargetRate media) {
  auto inner = std::make_shared<TargetInner>();
  inner->media = std::move(media);
  return TargetBitrate(inner);
}

uint64_t TargetBitrate::get() const {
  uint64_t v = inner_->bps.load(relaxed);
  if (inner_->media) v = std::max(v, inner_->media->bps());
  return std::max<uint64_t>(v, 1);
}

void TargetBitrate::set_video_open(uint8_t stream, bool open) {
  uint64_t bit = uint64_t(1) << (stream % 64);
  auto& word = inner_->video[stream / 64];
  if (open) word.fetch_or(bit, relaxed);
  else word.fetch_and(~bit, relaxed);
}

bool TargetBitrate::video_active() const {
  for (auto& w : inner_->video)
    if (w.load(relaxed)) return true;
  return false;
}

void TargetBitrate::offer_rtt_sample(uint64_t us) {
  us = std::min(us, TargetInner::kNoSample - 1);
  uint64_t cur = inner_->rtt_floor_us.load(relaxed);
  while (us < cur && !inner_->rtt_floor_us.compare_exchange_weak(cur, us, relaxed)) {
  }
}

std::optional<uint64_t> TargetBitrate::take_rtt_floor() {
  uint64_t v = inner_->rtt_floor_us.exchange(TargetInner::kNoSample, relaxed);
  if (v == TargetInner::kNoSample) return std::nullopt;
  return v;
}

void TargetBitrate::on_persistent_congestion() {
  inner_->bps.store(inner_->media ? 0 : inner_->floor_bps.load(relaxed), relaxed);
  inner_->persistent_congestion.fetch_add(1, relaxed);
}

std::string TargetBitrate::debug() const {
  auto& i = *inner_;
  std::string video;
  for (auto& w : i.video) video += (video.empty() ? "" : ", ") + std::to_string(w.load(relaxed));
  return "TargetBitrate(TargetInner { bps: " + std::to_string(i.bps.load(relaxed)) +
         ", media: " + (i.media ? std::to_string(i.media->bps()) : std::string("None")) +
         ", floor_bps: " + std::to_string(i.floor_bps.load(relaxed)) +
         ", persistent_congestion: " + std::to_string(i.persistent_congestion.load(relaxed)) +
         ", rtt_floor_us: " + std::to_string(i.rtt_floor_us.load(relaxed)) + ", video: [" + video + "] })";
}

}  // namespace kk_link::cc
