// Feeds arbitrary bytes to the devices file reader: it either refuses the text as a whole or
// gives devices whose every kept entry meets the reader's rules, and what it gives survives
// a write and a second read unchanged.
#include "Promise.h"

#include "server/accounts/RemoteDevices.h"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto devices = kelo::RemoteDevices::parseFile(text);
  if (!devices) return 0;
  for (const kelo::RemoteDevice& device : *devices) {
    check(device.tokenHash.size() == 64);
  }
  std::string written = kelo::RemoteDevices::fileText(*devices);
  auto again = kelo::RemoteDevices::parseFile(written);
  check(again && *again == *devices);
  return 0;
}
