#pragma once

#include "link/media/wire/WireError.h"

namespace kk_link_media::wire {

inline constexpr size_t kCursorHeaderSize = 10;

// Written only: the receiver reads the stream byte, cseq and the JSON in place.
namespace CursorDatagram {
void write(Bytes& out, uint8_t stream, uint32_t tseq, uint32_t cseq, ByteView json);
}

}  // namespace kk_link_media::wire
