#pragma once

#include <optional>

#include "link/media/wire/Bytes.h"

namespace kk_link_media::server {

// What became of one queued video frame on the sender.
struct TxTrace {
  uint8_t stream = 0;
  uint32_t frame = 0;
  uint8_t kind = 0;
  uint32_t auBytes = 0;
  uint32_t wireBytes = 0;
  uint16_t datagrams = 0;
  uint16_t parity = 0;
  Micros enqueuedUs = 0;
  uint32_t queuedAhead = 0;
  std::optional<Micros> firstOutUs;
  std::optional<Micros> lastOutUs;
  uint16_t retransmits = 0;
  std::optional<Micros> deliveredUs;
  bool lost = false;
  uint64_t targetBps = 0;
  uint64_t pacingBps = 0;
  float fecRatio = 0;
  std::optional<Micros> queueDelayUs;
  std::optional<Micros> rttUs;
};

}  // namespace kk_link_media::server
