#include "base/Random.h"

#include "base/text/Encoding.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace kelo {

std::string randomBytes(size_t count) {
  std::string out(count, '\0');
  size_t filled = 0;
  while (filled < count) {
    ssize_t n = ::getrandom(out.data() + filled, count - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<size_t>(n);
  }
  return out;
}

std::string randomUUID() {
  std::string bytes = randomBytes(16);
  bytes[6] = char((uint8_t(bytes[6]) & 0x0F) | 0x40);
  bytes[8] = char((uint8_t(bytes[8]) & 0x3F) | 0x80);
  std::string hex = hexEncode(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace kelo
