#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "link/media/rate/TargetRate.h"

namespace kk_link::cc {

// The per-connection cell where the media target, the congestion controller, the session and
// its media driver meet. Every field is a relaxed atomic.
struct TargetInner {
  static constexpr uint64_t kNoSample = std::numeric_limits<uint64_t>::max();

  std::atomic<uint64_t> bps{0};
  kk_link_media::SharedTargetRate media;  // fixed at creation
  std::atomic<uint64_t> floor_bps{300'000};
  std::atomic<uint64_t> persistent_congestion{0};
  std::atomic<uint64_t> rtt_floor_us{kNoSample};
  std::array<std::atomic<uint64_t>, 4> video{};
};

class TargetBitrate {
 public:
  // Client side: the cell's own target, at least 1.
  static TargetBitrate make(uint64_t start);
  // Server side: follows the media sender's target.
  static TargetBitrate with_media(kk_link_media::SharedTargetRate media);

  // max(own target, media target), at least 1.
  uint64_t get() const;
  void set(uint64_t v) { inner_->bps.store(v, std::memory_order_relaxed); }

  void set_video_open(uint8_t stream, bool open);
  bool video_active() const;
  // Lowers the running minimum of acknowledgement round trips.
  void offer_rtt_sample(uint64_t us);
  // Takes the running minimum and empties it; nullopt when no sample arrived since.
  std::optional<uint64_t> take_rtt_floor();
  void on_persistent_congestion();
  uint64_t persistent_congestion() const { return inner_->persistent_congestion.load(std::memory_order_relaxed); }
  uint64_t own_bps() const { return inner_->bps.load(std::memory_order_relaxed); }
  bool linked() const { return inner_->media != nullptr; }
  uint64_t media_bps() const { return inner_->media ? inner_->media->bps() : 0; }

  std::string debug() const;
  TargetInner& inner() const { return *inner_; }

 private:
  explicit TargetBitrate(std::shared_ptr<TargetInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<TargetInner> inner_;
};

}  // namespace kk_link::cc
