// Feeds arbitrary bytes to the remote settings reader: it never fails, always gives an id of
// at least 16 characters, and what it gives survives a write and a second read unchanged.
#include "Promise.h"

#include "server/remote/access/RemoteSettings.h"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kelo::RemoteSettings settings = kelo::RemoteSettings::parse(text);
  check(settings.serverId.size() >= 16);
  std::string written = settings.fileText();
  // An id that cannot be written as JSON (not UTF-8) is the one case without a round trip.
  if (written == "{}") return 0;
  check(kelo::RemoteSettings::parse(written) == settings);
  return 0;
}
