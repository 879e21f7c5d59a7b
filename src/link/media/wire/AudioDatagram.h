#pragma once

#include <vector>

#include "link/media/wire/WireError.h"

namespace kk_link_media::wire {

inline constexpr size_t kAudioHeaderSize = 22;

// One Opus packet with up to a few earlier packets carried again as redundancy.
struct AudioDatagram {
  struct Entry {
    uint16_t aseqDelta = 0;
    ByteView packet;
  };
  uint8_t stream = 0;
  uint8_t reserved = 0;
  uint32_t tseq = 0;
  uint32_t aseq = 0;
  uint64_t timeUs = 0;
  ByteView primary;
  std::vector<Entry> entries;

  static Parsed<AudioDatagram> parse(ByteView datagram);
  void write(Bytes& out) const;
};

}  // namespace kk_link_media::wire
