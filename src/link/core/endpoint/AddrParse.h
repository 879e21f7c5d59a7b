#pragma once

#include <asio/ip/udp.hpp>
#include <optional>
#include <string_view>

namespace kk_link::endpoint {

// "a.b.c.d:port" or "[v6]:port"; nullopt on anything else.
std::optional<asio::ip::udp::endpoint> parse_socket_addr(std::string_view text);

}  // namespace kk_link::endpoint
