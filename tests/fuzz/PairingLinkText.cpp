// Feeds arbitrary text to the pairing-link reader: what it accepts is written back as a link
// that reads the same, with its items in their fixed order.
#include "Promise.h"

#include "server/remote/access/PairingLink.h"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto link = kelo::PairingLink::parse(text);
  if (!link) return 0;
  std::string written = link->text();
  check(written.rfind("kelodesk://pair?v=2&id=", 0) == 0);
  check(written.find("&c=") != std::string::npos);
  check(kelo::PairingLink::parse(written) == link);
  return 0;
}
