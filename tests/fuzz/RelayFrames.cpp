// Relay frames from a peer: the reader either yields frames that encode back to the very
// bytes they came from, or stops with a typed "relay frame: " error; it never buffers more
// than one frame's worth past the header check. Its copy-free form (the relay's packet path)
// yields those very bytes and stops with the same error at the same frame.
#include <cstdint>
#include <optional>
#include <string>

#include "Promise.h"
#include "link/core/LinkError.h"
#include "link/core/relay/RelayProtocol.h"

using namespace kk_link;

namespace {

// The message of the fault, or nullopt with the result in `out`.
template <class F, class T>
std::optional<std::string> attempt(F f, T& out) {
  try {
    out = f();
    return std::nullopt;
  } catch (const error::LinkError& e) {
    check(e.kind() == error::ErrorKind::Protocol);
    check(e.message().starts_with("relay frame: "));
    return e.message();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  relay::FrameReader reader, raw;
  // Fed in two pieces, so frames cut across reads are read too.
  size_t cut = size / 2;
  size_t consumed = 0;
  for (std::string_view piece : {input.substr(0, cut), input.substr(cut)}) {
    reader.feed(piece);
    raw.feed(piece);
    for (;;) {
      std::optional<relay::Frame> f;
      std::optional<std::pair<relay::FrameType, std::string_view>> e;
      auto fault = attempt([&] { return reader.next(); }, f);
      auto rawFault = attempt([&] { return raw.next_encoded(); }, e);
      check(fault == rawFault);
      if (fault) return 0;
      check(f.has_value() == e.has_value());
      if (!f) break;
      std::string again = relay::encode(*f);
      check(input.substr(consumed, again.size()) == again);
      check(e->first == f->type && e->second == again);
      consumed += again.size();
    }
  }
  check(consumed + reader.buffered() == size);
  check(raw.buffered() == reader.buffered());
  return 0;
}
