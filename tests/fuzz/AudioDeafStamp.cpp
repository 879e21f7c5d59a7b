// Feeds arbitrary bytes to the deaf stamp's reader: it gives a finite number or nothing, and
// what it writes reads back to the same thousandth.
#include "server/audio/watch/AudioDeafStamp.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = kelo::AudioDeafStamp::parse(text);
  if (!value) return 0;
  if (!std::isfinite(*value)) std::abort();
  if (std::fabs(*value) < 1e12) {
    auto again = kelo::AudioDeafStamp::parse(kelo::AudioDeafStamp::format(*value));
    if (!again || std::fabs(*again - *value) > 0.0005 + 1e-9 * std::fabs(*value)) std::abort();
  }
  return 0;
}
