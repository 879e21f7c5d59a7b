// Feeds arbitrary bytes to the data channel OPEN/ACK reader: it either refuses them with a
// "DCEP: " reason or gives a message that writes and reads back to the same channel.
#include "link/core/rtc/Dcep.h"

#include <cstdlib>
#include <string>

using namespace kk_link::rtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Dcep::Message m;
  try {
    m = Dcep::parse(ByteView(data, size));
  } catch (const RtcError& e) {
    if (std::string(e.what()).rfind("DCEP: ", 0) != 0) std::abort();
    return 0;
  }
  auto* open = std::get_if<Dcep::Open>(&m);
  if (!open) return 0;
  auto back = std::get<Dcep::Open>(Dcep::parse(Dcep::encode_open(open->config)));
  const auto& a = open->config;
  const auto& b = back.config;
  if (a.label != b.label || a.protocol != b.protocol || a.ordered != b.ordered ||
      a.max_retransmits != b.max_retransmits || a.priority != b.priority)
    std::abort();
  return 0;
}
