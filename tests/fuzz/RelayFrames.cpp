// Relay frames from a peer: the reader either yields frames that encode back to the very
// bytes they came from, or stops with a typed "relay frame: " error; it never buffers more
// than one frame's worth past the header check.
#include <cstdint>
#include <string>

#include "Promise.h"
#include "link/core/LinkError.h"
#include "link/core/relay/RelayProtocol.h"

using namespace kk_link;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  relay::FrameReader reader;
  // Fed in two pieces, so frames cut across reads are read too.
  size_t cut = size / 2;
  size_t consumed = 0;
  for (std::string_view piece : {input.substr(0, cut), input.substr(cut)}) {
    reader.feed(piece);
    try {
      while (auto f = reader.next()) {
        std::string again = relay::encode(*f);
        check(input.substr(consumed, again.size()) == again);
        consumed += again.size();
      }
    } catch (const error::LinkError& e) {
      check(e.kind() == error::ErrorKind::Protocol);
      check(e.message().starts_with("relay frame: "));
      return 0;
    }
  }
  check(consumed + reader.buffered() == size);
  return 0;
}
