#pragma once

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "link/core/punch/PunchPacket.h"
#include "link/core/quic/QuicEngine.h"
#include "link/core/rtc/Stun.h"

namespace kk_link::transport::quic {
class QuicConnection;
}

namespace kk_link::punch {

// Hole punching and address discovery for one endpoint, on its endpoint thread.
//
// A relayed connection's two sides trade their candidates (interface, discovered and external
// addresses) over the relay: the dialler offers first, as soon as its handshake is done (or,
// after a network change, once discovery has answered), and the accepting side answers with
// its own. The order of the pings that follow is what gets them through two routers that
// track flows (a Linux router's conntrack): a ping that reaches a router before the router's
// own side sent anything to its sender leaves a tracked flow there (delivered to the router
// itself, unless a firewall drops it first), and that flow makes the router give the
// answering flow another port, which the first side's router then does not let in. So the
// accepting side first pings every candidate of the dialler with an IP time to live of
// `openingHops`: enough to leave through its own router and open it, too little to reach the
// dialler's. Then it answers with its candidates, and only on them does the dialler ping, at
// full range: those pings open the dialler's router and go through the accepting side's,
// which is open by then. From its second answer on, the accepting side also pings at full
// range (its router may sit more hops away than `openingHops`): the dialler's earlier round
// opened its router for them. The first of the peer's pings or pongs to reach the dialler
// names the path it moves the connection to, once the handshake is confirmed and a session
// dialled on it has opened (QUIC validates the path before the move, so a forged candidate
// costs only pings). A dialler still on its relay offers again after `retrySeconds`, the wait
// doubling each round up to `maxRetrySeconds`: a flow left behind by a round that went wrong
// ends once nothing refreshes it for the router's timeout (30 s for UDP on Linux). While it is
// on a punched path the dialler pings it every second; three pings unanswered in a row move
// it back to the relay. Pings are answered only for peers with a connection, with a pong no
// larger than the ping.
class Puncher : public std::enable_shared_from_this<Puncher> {
 public:
  struct Config {
    std::weak_ptr<transport::quic::Engine> engine;
    std::string secretKey;  // link key seed
    std::string publicKey;
    // This endpoint's own candidates (any thread may be asked; called on the endpoint thread).
    std::function<std::vector<asio::ip::udp::endpoint>()> candidates;
    // The 32-byte id of the peer behind a relayed address (the relay vouches for it).
    std::function<std::optional<std::string>(const asio::ip::udp::endpoint&)> peerOf;
    // The discovered addresses changed (called on the endpoint thread).
    std::function<void()> discoveredChanged;
    double pingSeconds = 1.0;
    int missedPings = 3;
    // How long a dialler still on its relay waits before it offers its candidates again (the
    // peer answers, and pings, and so does the dialler); doubling each round up to the most.
    double retrySeconds = 5.0;
    double maxRetrySeconds = 60.0;
    // The IP time to live of the accepting side's first pings: through a router straight in
    // front of it, and no farther than the next hop beyond.
    int openingHops = 2;
    // How often discovery asks again (keeping the NAT's mapping for it open).
    double rediscoverSeconds = 25.0;
  };

  static std::shared_ptr<Puncher> start(Config config);
  void stop();

  // Endpoint thread (the engine's hooks).
  bool on_stun(size_t socket, const asio::ip::udp::endpoint& from, std::string_view packet);
  void on_punch(size_t socket, const asio::ip::udp::endpoint& from, std::string_view packet);

  // Any thread. Offers this side's candidates to the peer behind `relayAddr` (the dialler,
  // once its relayed handshake is done); the other side answers with its own.
  void offer(const asio::ip::udp::endpoint& relayAddr);
  // Any thread. Where discovery asks (each relay host's UDP 7842).
  void set_discovery_targets(std::vector<asio::ip::udp::endpoint> targets);
  // Any thread. The network changed: discovery asks again and relayed diallers ping again.
  void network_changed();
  // Any thread: the addresses discovery learned, one per socket that got an answer.
  std::vector<asio::ip::udp::endpoint> discovered() const;

 private:
  explicit Puncher(Config config);
  struct Peer {
    std::string key;  // the peer's link public key
    std::weak_ptr<transport::quic::QuicConnection> conn;
    bool dialler = false;  // we dialled: we move the connection
    std::vector<asio::ip::udp::endpoint> theirs;
    double lastRetry = 0;  // the last round of pings to their candidates
    double lastOffer = 0;  // the dialler: our candidates, last sent
    int rounds = 0;        // the dialler: offers made; the accepting side: rounds of pings answered
    bool offerWhenDiscovered = false;  // the dialler: the network changed, discovery is asked
    bool awaitingConfirm = false;  // a move waits until the connection can move
    std::optional<TxId> keepAlive;  // unanswered ping on the punched path
    int missed = 0;
    // The path (local, remote) that answered first, until the connection moves to it.
    std::optional<std::pair<asio::ip::udp::endpoint, asio::ip::udp::endpoint>> best;
  };
  struct Probe {
    asio::ip::udp::endpoint relayAddr;  // whose peer
    size_t socket = 0;
    asio::ip::udp::endpoint to;
    double sentAt = 0;
  };
  void post(std::function<void(Puncher&)> f);
  double now() const;
  void tick();
  void armTick();
  void sendCandidates(const asio::ip::udp::endpoint& relayAddr);
  // The dialler: our candidates to the peer, counted as a round.
  void reoffer(const asio::ip::udp::endpoint& relayAddr, Peer& peer);
  // One ping to each of the peer's candidates; with `hops`, under that time to live.
  void pingAll(const asio::ip::udp::endpoint& relayAddr, Peer& peer, int hops = 0);
  std::optional<TxId> ping(const asio::ip::udp::endpoint& relayAddr, size_t socket, const asio::ip::udp::endpoint& to,
                           int hops = 0);
  void moveIfCan(const asio::ip::udp::endpoint& relayAddr, Peer& peer);
  // The peer answered on (our socket's local address, its address): the path to move to,
  // unless one is already chosen.
  void choose(const asio::ip::udp::endpoint& relayAddr, Peer& peer, const asio::ip::udp::endpoint& local,
              const asio::ip::udp::endpoint& from, const char* how, double rtt);
  void onPong(const PunchPacket& p, size_t socket, const asio::ip::udp::endpoint& from);
  void discover();
  // The socket index for a destination's family, and that socket's local address.
  std::optional<std::pair<size_t, asio::ip::udp::endpoint>> socketFor(const asio::ip::udp::endpoint& to) const;

  Config config_;
  std::shared_ptr<transport::quic::Engine> engineRef() const { return config_.engine.lock(); }
  std::unique_ptr<asio::steady_timer> timer_;
  bool stopped_ = false;
  std::map<asio::ip::udp::endpoint, Peer> peers_;  // by the peer's relayed address
  std::map<TxId, Probe> probes_;
  std::map<rtc::TransactionId, size_t> discovering_;  // pending discovery: which socket asked
  std::vector<asio::ip::udp::endpoint> targets_;
  double lastDiscovery_ = -1e9;
  mutable std::mutex discoveredMutex_;
  std::map<size_t, asio::ip::udp::endpoint> discovered_;
};

}  // namespace kk_link::punch
