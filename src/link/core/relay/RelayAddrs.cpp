#include "link/core/relay/RelayAddrs.h"

namespace kk_link::relay {

asio::ip::udp::endpoint RelayAddrs::addr_of(const std::string& url, const std::string& peer) {
  uint64_t n;
  {
    std::lock_guard lock(mutex_);
    auto [it, added] = numbers_.try_emplace({url, peer}, next_);
    if (added) pairs_[next_++] = {url, peer};
    n = it->second;
  }
  asio::ip::address_v6::bytes_type b{};
  b[0] = 0x01;
  for (int i = 0; i < 8; ++i) b[15 - i] = uint8_t(n >> (8 * i));
  return {asio::ip::address_v6(b), 1};
}

std::optional<std::pair<std::string, std::string>> RelayAddrs::lookup(const asio::ip::udp::endpoint& addr) const {
  if (!addr.address().is_v6() || addr.port() != 1) return std::nullopt;
  auto b = addr.address().to_v6().to_bytes();
  if (b[0] != 0x01) return std::nullopt;
  for (int i = 1; i < 8; ++i)
    if (b[i] != 0) return std::nullopt;
  uint64_t n = 0;
  for (int i = 8; i < 16; ++i) n = (n << 8) | b[i];
  std::lock_guard lock(mutex_);
  auto it = pairs_.find(n);
  if (it == pairs_.end()) return std::nullopt;
  return it->second;
}

}  // namespace kk_link::relay
