#pragma once

#include "link/media/wire/WireError.h"

namespace kk_link_media::wire {

// Flags of a video shard datagram.
inline constexpr uint8_t kFlagParity = 0x01;
inline constexpr uint8_t kFlagRetransmit = 0x02;
inline constexpr uint8_t kFlagKey = 0x04;
inline constexpr uint8_t kFlagRecovery = 0x08;
inline constexpr uint8_t kFlagLastBlock = 0x10;

inline constexpr size_t kVideoHeaderSize = 20;

struct VideoHeader {
  uint8_t stream = 0;
  uint8_t flags = 0;
  uint8_t block = 0;
  uint32_t tseq = 0;
  uint32_t frame = 0;
  uint16_t shardIndex = 0;
  uint16_t k = 0;
  uint16_t m = 0;
  uint16_t shardSize = 0;

  struct View;
  static Parsed<View> parse(ByteView datagram);
  void write(Bytes& out) const;
};

struct VideoHeader::View {
  VideoHeader header;
  ByteView payload;
};

}  // namespace kk_link_media::wire
