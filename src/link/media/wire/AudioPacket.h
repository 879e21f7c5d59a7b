#pragma once

// An audio packet as the receiving side hands it on: its stream, sequence number and time, and
// whether it was rebuilt from a later packet's redundant copy after a gap.

#include "link/media/wire/Bytes.h"

namespace kk_link_media::client {

struct AudioPacket {
  uint8_t stream = 0;
  uint32_t aseq = 0;
  uint64_t timeUs = 0;
  Bytes data;
  bool recovered = false;
  uint32_t gapBefore = 0;
  bool operator==(const AudioPacket&) const = default;
};

}  // namespace kk_link_media::client
