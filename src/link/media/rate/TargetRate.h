#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace kk_link_media {

// The rate controller's published target in bits per second. The controller is the only
// writer; the connection's congestion controller and the sender read it from any thread.
class TargetRate {
 public:
  explicit TargetRate(uint64_t bps = 0) : bps_(bps) {}
  uint64_t bps() const { return bps_.load(std::memory_order_relaxed); }
  void store(uint64_t bps) { bps_.store(bps, std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> bps_;
};

using SharedTargetRate = std::shared_ptr<TargetRate>;

}  // namespace kk_link_media
