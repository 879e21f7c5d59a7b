#include "link/media/wire/CursorDatagram.h"

#include "link/media/wire/DatagramHeader.h"

namespace kk_link_media::wire {

void CursorDatagram::write(Bytes& out, uint8_t stream, uint32_t tseq, uint32_t cseq, ByteView json) {
  put8(out, datagram::header_byte(datagram::kCursorChannel));
  put8(out, stream);
  put32(out, tseq);
  put32(out, cseq);
  out.insert(out.end(), json.begin(), json.end());
}

}  // namespace kk_link_media::wire
