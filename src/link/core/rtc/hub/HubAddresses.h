#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "link/core/rtc/Candidate.h"
#include "link/core/rtc/Stun.h"

namespace kk_link::rtc::hub {

// The usable addresses among `all` (up interfaces): without 0.0.0.0, 169.254/16, ::, fe80::/10
// and ff00::/8, sorted IPv4 first, duplicates removed. Loopback stays.
std::vector<asio::ip::address> usable_interface_ips(std::vector<asio::ip::address> all);
// The system's interface addresses, filtered as above.
std::vector<asio::ip::address> interface_ips();

// What a STUN result may carry: a public address (an IPv4-mapped one judged as IPv4).
bool stun_public(const asio::ip::address& ip);

// The (XOR-)MAPPED-ADDRESS value; with a transaction id the XOR form.
std::optional<SocketAddr> stun_address(ByteView value, const TransactionId* transaction);

// The addresses a hub offers as candidates and its small STUN client, sans IO: the hub's
// loops feed it the time and the datagrams that look like STUN answers.
class HubAddresses {
 public:
  HubAddresses(uint16_t port, bool externalOnly, std::vector<asio::ip::address> interfaces)
      : port_(port), externalOnly_(externalOnly), interfaces_(std::move(interfaces)) {}

  // Host candidates of each socket (a wildcard one: every interface address of its family),
  // then the external addresses, then STUN's server-reflexive ones; each address once.
  std::vector<Candidate> candidates(const std::vector<SocketAddr>& sockets, std::vector<asio::ip::address> fresh);
  bool announces(const SocketAddr& addr) const;

  void set_interfaces(std::vector<asio::ip::address> ips);
  std::vector<asio::ip::address> interfaces() const;
  // Each address once; returns whether it was new (removal: whether it was there).
  bool add_external(const SocketAddr& addr);
  bool remove_external(const SocketAddr& addr);
  bool has_external() const;

  struct StunResult {
    SocketAddr mapped;
    SocketAddr base;
  };
  std::vector<StunResult> stun_results() const;

  // A Binding request with a fresh transaction id, remembered as pending from `now`.
  Bytes stun_request(double now);
  // A Binding success answering a pending request: consumed (true) and, when it maps to a
  // public address, kept as the result of its family. Anything else is left to the peers.
  bool stun_response(ByteView data, const SocketAddr& destination);

 private:
  const uint16_t port_;
  const bool externalOnly_;
  mutable std::shared_mutex interfacesLock_;
  std::vector<asio::ip::address> interfaces_;
  mutable std::mutex lock_;
  std::vector<SocketAddr> external_;
  std::vector<StunResult> results_;
  std::map<TransactionId, double> pending_;
};

}  // namespace kk_link::rtc::hub
