// Feeds arbitrary bytes to the STUN reader: it either refuses them with a "STUN: " reason or
// gives a message that writes and reads back to the same message.
#include "link/core/rtc/Stun.h"

#include <cstdlib>
#include <string>

using namespace kk_link::rtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView input(data, size);
  StunMessage m;
  try {
    m = Stun::parse(input);
  } catch (const RtcError& e) {
    if (std::string(e.what()).rfind("STUN: ", 0) != 0) std::abort();
    return 0;
  }
  Stun::check_integrity(input, m, "key");
  m.mapped();
  m.error_code();
  Bytes again = Stun::encode(m, std::string_view("key"), true);
  StunMessage back = Stun::parse(again);
  if (back.method != m.method || back.cls != m.cls || back.transaction != m.transaction) std::abort();
  if (back.attributes.size() != m.attributes.size()) std::abort();
  for (size_t i = 0; i < m.attributes.size(); ++i)
    if (back.attributes[i].type != m.attributes[i].type || back.attributes[i].value != m.attributes[i].value)
      std::abort();
  if (!Stun::check_integrity(again, back, "key") || !back.has_fingerprint) std::abort();
  return 0;
}
