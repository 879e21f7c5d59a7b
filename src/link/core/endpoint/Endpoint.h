#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "link/core/endpoint/AddrInfo.h"
#include "link/core/endpoint/Binding.h"
#include "link/core/server/Guard.h"
#include "link/core/endpoint/Path.h"
#include "link/core/punch/Puncher.h"
#include "link/core/quic/QuicEngine.h"
#include "link/core/endpoint/Relays.h"
#include "link/core/relay/RelayAddrs.h"
#include "link/core/relay/RelayClient.h"
#include "link/core/rtc/hub/Hub.h"
#include "link/core/session/TargetBitrate.h"
#include "link/core/async/Watch.h"

namespace kk_link::endpoint {

enum class Role { server = 0, client = 1 };

struct RtcSettings {
  uint16_t rtcPort = 0;
  std::vector<std::string> rtcStunServers;
  bool rtcExternalOnly = false;
};

struct EndpointConfig {
  Role role = Role::client;
  std::string secretKey;  // 32 bytes
  uint16_t port = 0;
  std::vector<std::string> relays;
  std::optional<bool> portmapper;
  guard::GuardSettings guard;
  std::vector<asio::ip::address> bindIps;
  std::optional<RtcSettings> rtc;
  uint64_t start_bitrate = 3'500'000;
  // A PEM CA file trusted for relays instead of the system store: tools and tests only.
  std::optional<std::string> relayCa;
};

// The transport settings of every link connection of `role`. The target cell is the one the
// connection's media controller reads.
transport::quic::TransportSettings transport_config(Role role, const cc::TargetBitrate& target);

// The link core's handle on the network: the QUIC endpoint named by the link key, the
// admission guard and what every session started from it shares.
class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  // Throws LinkError (`InvalidArgument` for a bad relay list, `Bind`).
  static asio::awaitable<std::shared_ptr<Endpoint>> bind(EndpointConfig config);
  ~Endpoint();

  std::string id() const;
  // Port of the first IPv4 socket; 0 without one.
  uint16_t port() const;
  AddrInfo addr_info() const;
  sync::Watch<AddrInfo>::Receiver watch_addr_info() const { return addrs_.subscribe(); }
  // Extra public addresses (learned elsewhere, as from a router mapping) published among the
  // direct addresses. Adding one already there changes nothing; removing tells whether it was
  // there. A closed endpoint takes none and has none.
  void add_external_addr(const asio::ip::udp::endpoint& addr);
  bool remove_external_addr(const asio::ip::udp::endpoint& addr);
  // The network changed: re-reads the interface addresses, asks the relays' discovery again
  // and pings relayed peers' candidates again; a changed record is published.
  void network_changed();
  // Without a WebRTC hub both answer false; with one, adding answers true (already there
  // or not) and removing whether the address was there.
  bool add_rtc_external_addr(const asio::ip::udp::endpoint& addr);
  bool remove_rtc_external_addr(const asio::ip::udp::endpoint& addr);
  // The WebRTC hub, when the endpoint was bound with WebRTC settings.
  const std::shared_ptr<rtc::hub::Hub>& rtc_hub() const { return hub_; }
  binding::Binding binding(std::string_view identityKey) const;

  Role role() const { return role_; }
  const std::shared_ptr<guard::Guard>& guard() const { return guard_; }
  uint64_t start_bitrate() const { return startBitrate_; }
  uint64_t next_session_id() { return nextSessionId_.fetch_add(1); }
  path::Iface iface() const;
  void set_iface(path::Iface iface);
  // The cell every session of this endpoint reads its interface from.
  const std::shared_ptr<path::IfaceCell>& iface_cell() const { return iface_; }
  bool portmapper() const { return portmapper_; }
  const std::optional<std::vector<RelayConfig>>& relays() const { return relays_; }
  // The first relay that connected and is still up.
  std::optional<std::string> home_relay() const;
  const transport::quic::TransportSettings& transport() const { return engine_->config().transport; }

  // A QUIC connection to `target` whose TLS handshake proved the target's id: its direct
  // addresses and those of its relays this endpoint holds, raced as `race_dial` does. Throws
  // `Connect` (`InvalidArgument` for a bad target). With `holdMoves` (a session is opened on
  // it next) a relayed connection stays on its relay until `transport::quic::release_moves`:
  // its punching goes on meanwhile, and the move waits.
  asio::awaitable<transport::ConnPtr> connect(const AddrInfo& target, cc::TargetBitrate cell, bool holdMoves = false);
  asio::awaitable<transport::ConnPtr> connect(const AddrInfo& target) {
    return connect(target, cc::TargetBitrate::make(startBitrate_));
  }
  // The next connection a peer opened, past its handshake; nullopt once closed.
  asio::awaitable<std::optional<transport::quic::Incoming>> accept();
  void close();
  // After close: waits until the relay connections have sent what was queued before it and
  // ended, at most a moment (a process that exits next still says its sessions' goodbyes).
  asio::awaitable<void> closed_relays();
  bool is_closed() const { return engine_->stopped(); }

 private:
  Endpoint() = default;
  std::shared_ptr<transport::quic::Engine> engine_;
  std::shared_ptr<guard::Guard> guard_;
  Role role_ = Role::client;
  uint64_t startBitrate_ = 0;
  std::atomic<uint64_t> nextSessionId_{1};
  std::shared_ptr<path::IfaceCell> iface_ = std::make_shared<path::IfaceCell>();
  bool portmapper_ = false;
  std::optional<std::vector<RelayConfig>> relays_;
  std::shared_ptr<relay::RelayClient> relayClient_;
  std::shared_ptr<rtc::hub::Hub> hub_;
  std::shared_ptr<relay::RelayAddrs> relayAddrs_ = std::make_shared<relay::RelayAddrs>();
  std::shared_ptr<punch::Puncher> puncher_;
  sync::Watch<AddrInfo> addrs_;
  mutable std::mutex externalMutex_;
  std::vector<asio::ip::udp::endpoint> external_;  // in the order they were added
  std::mutex publishMutex_;
  // Set once bind has filled in every member: the relay client and the puncher call back from
  // their own threads as soon as they start, before bind has stored them.
  std::atomic<bool> bound_{false};
  void publish();
};

}  // namespace kk_link::endpoint
