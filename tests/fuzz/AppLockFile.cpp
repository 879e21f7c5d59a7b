// Feeds arbitrary bytes as the first 32 bytes of "app.lock": the holder is either absent or
// a number whose decimal form, trimmed, the file held.
#include "app/startup/InstanceLock.h"

#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size < 32 ? size : 32);
  std::optional<int32_t> holder = kelo::parseLockHolder(bytes);
  if (!holder) return 0;
  std::string digits = std::to_string(*holder);
  if (bytes.find(digits.substr(*holder < 0 ? 1 : 0)) == std::string_view::npos) std::abort();
  return 0;
}
