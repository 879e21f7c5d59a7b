#pragma once

#include <optional>

#include "link/media/wire/Bytes.h"

namespace kk_link_media::stats {

enum class RxFate { delivered, skipped, lost };

// What the receiver decided about one video frame.
struct RxTrace {
  uint8_t stream = 0;
  uint32_t frame = 0;
  RxFate fate = RxFate::lost;
  std::optional<uint8_t> kind;
  uint32_t auBytes = 0;
  std::optional<uint64_t> captureUs;
  std::optional<Micros> firstArrivalUs;
  std::optional<Micros> lastArrivalUs;
  std::optional<Micros> completedUs;
  Micros decidedUs = 0;
  uint16_t shards = 0;
  uint16_t fec = 0;
  uint16_t retx = 0;
  uint16_t nackItems = 0;
};

}  // namespace kk_link_media::stats
