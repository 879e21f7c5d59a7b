// Punch packets from anyone on the network: a packet either reads, and then its fields
// serialise back to the very bytes it came in (signature aside), or it is refused with a
// typed "punch packet: " error.
#include <cstdint>
#include <string>

#include "Promise.h"
#include "link/core/LinkError.h"
#include "link/core/punch/PunchPacket.h"

using namespace kk_link;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    auto p = punch::decode(input);
    check(punch::looks_like(input));
    check(p.sender.size() == punch::kIdSize);
    check(p.addrs.size() <= punch::kMaxCandidates);
    check(punch::unsigned_bytes(p) == input.substr(0, size - punch::kSigSize));
  } catch (const error::LinkError& e) {
    check(e.kind() == error::ErrorKind::Protocol);
    check(e.message().starts_with("punch packet: "));
  }
  return 0;
}
