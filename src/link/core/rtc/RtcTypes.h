#pragma once

#include <asio/ip/udp.hpp>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

// The WebRTC data-channel stack of the link. Every class in this folder is sans-IO: it owns
// no socket, no thread and no clock. Its caller feeds datagrams and "now" (uptime seconds, the
// link runtime's clock) and takes what the stack wants sent and when it next wants time.
namespace kk_link::rtc {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using SocketAddr = asio::ip::udp::endpoint;

// A failure of the stack; what() is the text the caller shows ("offer: " + what()).
class RtcError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "1.2.3.4:5" or "[::1]:5".
std::string addr_text(const SocketAddr& addr);

inline ByteView view(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace kk_link::rtc
