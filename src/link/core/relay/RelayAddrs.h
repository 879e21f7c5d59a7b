#pragma once

#include <asio/ip/udp.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace kk_link::relay {

// The synthetic socket addresses (100::/64, port 1) that stand for a peer behind a relay,
// one per (relay URL, peer id), stable for the endpoint's life.
class RelayAddrs {
 public:
  asio::ip::udp::endpoint addr_of(const std::string& url, const std::string& peer);
  // The relay URL and 32-byte peer id `addr` stands for, if it was handed out.
  std::optional<std::pair<std::string, std::string>> lookup(const asio::ip::udp::endpoint& addr) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, uint64_t> numbers_;
  std::map<uint64_t, std::pair<std::string, std::string>> pairs_;
  uint64_t next_ = 1;
};

}  // namespace kk_link::relay
