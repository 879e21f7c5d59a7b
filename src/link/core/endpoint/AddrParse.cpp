#include "link/core/endpoint/AddrParse.h"

#include <charconv>
#include <string>

namespace kk_link::endpoint {

std::optional<asio::ip::udp::endpoint> parse_socket_addr(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon), portText = text.substr(colon + 1);
  unsigned port = 0;
  auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc{} || p != portText.data() + portText.size() || portText.empty() || port > 65535)
    return std::nullopt;
  std::error_code err;
  asio::ip::address ip;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto v6 = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), err);
    if (err) return std::nullopt;
    ip = v6;
  } else {
    auto v4 = asio::ip::make_address_v4(std::string(host), err);
    if (err) return std::nullopt;
    ip = v4;
  }
  return asio::ip::udp::endpoint(ip, uint16_t(port));
}

}  // namespace kk_link::endpoint
