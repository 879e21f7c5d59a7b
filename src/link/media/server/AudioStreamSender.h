#pragma once

#include <deque>
#include <utility>

#include "link/media/wire/Bytes.h"

namespace kk_link_media::audio {

struct AudioStreamSender {
  explicit AudioStreamSender(uint8_t id) : stream(id) {}
  uint8_t stream;
  uint32_t nextAseq = 0;
  uint8_t redundancyDepth = 0;
  std::deque<std::pair<uint32_t, Bytes>> lastPackets;  // newest last, at most 2
  std::deque<std::pair<Micros, uint64_t>> byteWindow;  // (time, datagram length) of 2 s
  uint64_t packetsSent = 0;
};

}  // namespace kk_link_media::audio
