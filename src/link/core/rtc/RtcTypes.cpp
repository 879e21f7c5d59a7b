#include "link/core/rtc/RtcTypes.h"

namespace kk_link::rtc {

std::string addr_text(const SocketAddr& addr) {
  auto ip = addr.address();
  if (ip.is_v6()) return "[" + ip.to_string() + "]:" + std::to_string(addr.port());
  return ip.to_string() + ":" + std::to_string(addr.port());
}

}  // namespace kk_link::rtc
