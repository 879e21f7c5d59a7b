#pragma once

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/async/Clock.h"
#include "link/core/rtc/Connection.h"
#include "link/core/rtc/hub/HubAddresses.h"

namespace kk_link::rtc::hub {

// What the hub needs of a WebRTC peer: the datagrams it routes to it, and its end at close.
class HubPeer {
 public:
  virtual ~HubPeer() = default;
  virtual uint64_t number() const = 0;
  // Whether the peer's connection took the datagram.
  virtual bool offer(const Connection::Input& input, double now) = 0;
  virtual void count_received(size_t bytes) = 0;
  // The hub closes: end with shutting-down, closed locally, and drain.
  virtual void end_for_close() = 0;
};

struct HubSettings {
  uint16_t port = 0;
  std::vector<std::string> stunServers;  // "host:port"
  bool externalOnly = false;
};

// The UDP port of an endpoint's WebRTC path: it owns the sockets and the time, routes every
// datagram to the peer whose connection takes it (or to its STUN client) and sends the peers'
// packets. The WebRTC stack itself stays free of I/O.
class Hub : public std::enable_shared_from_this<Hub> {
 public:
  // Throws LinkError (Bind).
  static std::shared_ptr<Hub> bind(const HubSettings& settings, const std::vector<asio::ip::address>& bindIps,
                                   kelo::Clock& clock = kelo::Clock::real());
  ~Hub();

  uint16_t port() const { return port_; }
  double now() const { return clock_.now(); }
  kelo::Clock& clock() const { return clock_; }
  std::unique_ptr<Connection> new_rtc(double now) const;
  std::vector<Candidate> candidates();
  bool announces(const SocketAddr& addr) const { return addresses_.announces(addr); }
  HubAddresses& addresses() { return addresses_; }
  std::vector<SocketAddr> local_addresses() const;

  uint64_t next_peer_number() { return nextPeer_++; }
  void add_peer(std::shared_ptr<HubPeer> peer);
  void remove_peer(uint64_t number);
  size_t peer_count() const;

  // One received datagram (the receive loops call it; tests may too).
  void dispatch(double now, const SocketAddr& source, const SocketAddr& destination, ByteView data);
  // Sends one of a peer's packets without waiting; a full socket drops it.
  void send(const Connection::Transmit& packet);
  // Hands every packet to `wire` instead of the sockets: tests run peers over an in-memory
  // network of their own, delivering with dispatch(). Set before the first peer starts.
  using Wire = std::function<void(const Connection::Transmit&)>;
  void set_wire(Wire wire) { wire_ = std::move(wire); }

  void network_changed();
  void close();
  bool closed() const { return closed_; }

  struct Sock;

 private:
  Hub(const HubSettings& settings, std::vector<std::shared_ptr<Sock>> sockets, kelo::Clock& clock);
  void start();
  void query_stun();

  std::vector<std::shared_ptr<Sock>> sockets_;
  std::shared_ptr<const Certificate> certificate_;
  std::vector<std::string> stunServers_;
  kelo::Clock& clock_;
  uint16_t port_;
  HubAddresses addresses_;
  mutable std::mutex peersLock_;
  std::vector<std::shared_ptr<HubPeer>> peers_;
  std::map<SocketAddr, std::weak_ptr<HubPeer>> routes_;
  std::atomic<uint64_t> nextPeer_{1};
  std::shared_ptr<asio::steady_timer> stunTimer_;
  std::atomic<bool> closed_{false};
  Wire wire_;
};

}  // namespace kk_link::rtc::hub
