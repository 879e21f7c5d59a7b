#pragma once

// What a connection sees of its engine: the lane (I/O thread) it lives on with the sends on it,
// its connection ids in the engine's map, and the engine's settings. The engine makes the
// connections and implements this for each of its lanes, so the dependency runs one way: the
// engine knows connections, a connection knows only this.

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/core/quic/TlsIdentity.h"

namespace kk_link::transport::quic {

// Transport settings of one link connection.
struct TransportSettings {
  std::chrono::milliseconds keepAlive{5000};
  std::chrono::milliseconds idleTimeout{20000};
  uint64_t peerBidiStreams = 0;
  uint64_t peerUniStreams = 0;
  size_t datagramReceiveBuffer = 4'194'304;
  size_t datagramSendBuffer = 1'048'576;
  std::chrono::milliseconds handshakeTimeout{10000};
};

// "a.b.c.d:port" or "[v6]:port".
std::string endpoint_text(const asio::ip::udp::endpoint& ep);

class QuicConnection;

class QuicLane {
 public:
  // The context the lane's thread runs.
  virtual asio::io_context& io() = 0;
  // Whether the calling thread is the lane's.
  virtual bool here() const = 0;
  // The lane's thread only: one packet, or `len` bytes of packets laid end to end, each
  // `segment` bytes but the last (which may be shorter), all to `to` in one system call where
  // the kernel takes the batch.
  virtual void send_packet(const asio::ip::udp::endpoint& to, const uint8_t* data, size_t len) = 0;
  virtual void send_packets(const asio::ip::udp::endpoint& to, const uint8_t* data, size_t len, size_t segment) = 0;
  // Where a connection lays out the packets of one flush (one flush at a time per lane).
  virtual std::vector<uint8_t>& tx_buffer() = 0;
  // The connection runs `after_batch` once the packets that arrived with this one are handled.
  virtual void touch(std::shared_ptr<QuicConnection> c) = 0;
  // The connection ended: the lane no longer counts it when it places new ones.
  virtual void leave() = 0;
  // A new connection id of `length` bytes, which steers the peer's packets to this lane.
  virtual std::string new_cid(size_t length) const = 0;

  // Any thread: the engine's map from connection ids to connections.
  virtual void add_cid(const std::string& cid, const std::shared_ptr<QuicConnection>& c) = 0;
  virtual void remove_cid(const std::string& cid) = 0;
  // The engine was shut down; later operations fail as on ended connections.
  virtual bool stopped() const = 0;

  virtual const TransportSettings& transport() const = 0;
  // The transport's own congestion controller: CUBIC rather than BBRv2.
  virtual bool cubic() const = 0;
  // A server's connection's first target bitrate.
  virtual uint64_t start_bitrate() const = 0;
  virtual const TlsIdentity& identity() const = 0;
  // The secret stateless reset tokens are made from.
  virtual const std::string& reset_secret() const = 0;
  // The relay a relayed address stands for ("" when that relay is gone); none for an address
  // that is not relayed.
  virtual std::optional<std::string> relay_of(const asio::ip::udp::endpoint& remote) const = 0;

 protected:
  ~QuicLane() = default;
};

}  // namespace kk_link::transport::quic
