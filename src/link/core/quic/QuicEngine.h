#pragma once

// The one adapter around ngtcp2 (0.12 API) and its GnuTLS helper. Nothing outside this
// header's .cpp files and QuicConnection.* sees ngtcp2. The engine makes its connections
// (QuicConnection.h), which see it only through the `QuicLane` of the lane they live on.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link/core/server/Guard.h"
#include "link/core/async/Notify.h"
#include "link/core/async/OneShot.h"
#include "link/core/session/TargetBitrate.h"
#include "link/core/quic/QuicLane.h"
#include "link/core/quic/TlsIdentity.h"
#include "link/core/Transport.h"

namespace kk_link::transport::quic {

struct SocketPlan {
  asio::ip::udp::endpoint local;
  bool required = true;
};

class QuicConnection;

// A connection a peer opened, from its first packet on (its transport handshake still runs),
// with its admission permit.
struct Incoming {
  std::shared_ptr<Conn> conn;
  guard::PermitPtr permit;
  // The remote IP address (an IPv4-mapped one as IPv4).
  std::optional<asio::ip::address> address;
  // The remote socket address as log lines show it.
  std::string remote;
};

// Relayed paths are synthetic socket addresses from the IPv6 discard prefix 100::/64 (never
// seen on a real socket): the peer's stands for (relay, peer id), ours is `relay_local()`.
bool is_relay_addr(const asio::ip::address& a);
asio::ip::udp::endpoint relay_local();

// Where packets to relayed addresses go, and which relay an address stands for.
// Also what the socket dispatch hands on that is not QUIC (endpoint thread): `socket` is the
// index of the socket it came in on, `kRelayed` for a relay frame.
constexpr size_t kRelayed = SIZE_MAX;
struct RelayHooks {
  // `packets` back to back, each `segment` bytes (the last may be shorter): one relay frame
  // each, never a batch the relay would have to split.
  std::function<void(const asio::ip::udp::endpoint& to, std::string_view packets, size_t segment)> send;
  std::function<std::optional<std::string>(const asio::ip::udp::endpoint& addr)> url_of;
  // A STUN response: true when it answered one of our own discovery requests.
  std::function<bool(size_t socket, const asio::ip::udp::endpoint& from, std::string_view packet)> stun;
  // A datagram with the punch magic.
  std::function<void(size_t socket, const asio::ip::udp::endpoint& from, std::string_view packet)> punch;
};

// The endpoint's I/O threads. The first ("kk-link-io") owns the UDP sockets and their one
// dispatch (connection ids, discovery answers, punch packets, relay frames, new connections);
// each connection lives on one of them for its whole life, whatever path it moves to, so a
// few busy sessions do not share one thread's ceiling. Further threads ("kk-link-io1"...)
// start with the first connection given to them, each with a socket of its own on the same
// address and port, to which the kernel steers packets by the first byte of the connection
// ids this endpoint issues (the thread's number): they take their own connections' packets
// there and pass everything else to the first thread's dispatch. Other threads post to them.
class Engine : public std::enable_shared_from_this<Engine> {
 public:
  struct Config {
    std::string secretKey;
    bool server = false;
    std::vector<SocketPlan> sockets;
    TransportSettings transport;
    std::shared_ptr<guard::Guard> guard;  // servers
    uint64_t startBitrate = 3'500'000;
    // The transport's own congestion controller (BBRv2 for the link; CUBIC for comparisons).
    bool cubic = false;
    // Test and benchmark impairment of every sent packet: loss probability and added delay.
    double lossRate = 0;
    std::chrono::microseconds delay{0};
    // How many I/O threads connections are spread over (at least one).
    size_t ioThreads = 4;
  };

  // Packets the dispatch hands to their connection's lane: a run of one connection's packets
  // from one address laid end to end, each `segment` bytes but the last (which may be shorter),
  // as the kernel's coalesced receive delivers them.
  struct Arrival {
    std::shared_ptr<QuicConnection> conn;
    asio::ip::udp::endpoint local, from;
    std::string bytes;
    size_t segment = 0;
  };
  // A datagram a lane's own socket got that is not for one of its connections: `socket`
  // is the index of the endpoint's socket on the same address.
  struct Forward {
    size_t socket = 0;
    asio::ip::udp::endpoint from;
    std::string bytes;
  };
  struct RecvSlot;
  // One I/O thread and what its connections share on it; its connections see it, and the
  // engine, through `QuicLane`.
  struct Lane final : QuicLane {
    Lane(Engine& engine, size_t index);
    Engine& engine;
    const size_t index;
    asio::io_context context;
    std::thread thread;
    std::thread::id id;
    // Set once its thread started (read without the thread object, which a stop joins).
    std::atomic<bool> started{false};
    // Connections placed here and not yet ended: new ones go to the emptiest lane.
    std::atomic<size_t> connections{0};
    // This lane's thread only.
    std::vector<std::shared_ptr<QuicConnection>> touched;
    std::vector<uint8_t> tx;
    std::vector<Arrival> work;
    uint64_t impairState = 0x9E3779B97F4A7C15ull;
    // Cleared when the kernel refuses UDP segmentation offload; sends then go as one batch of
    // separate datagrams.
    bool gso = true;
    // Its sockets on the endpoint's addresses (the first lane's are the endpoint's own; one
    // per bound socket, in the same order), their receive buffers and descriptors, which
    // `socketsOpen` says may be used (this lane's thread only after its start).
    std::vector<std::unique_ptr<asio::ip::udp::socket>> sockets;
    std::vector<std::unique_ptr<RecvSlot>> slots;
    std::vector<int> fds;
    bool socketsOpen = false;
    // The first byte of the connection ids its connections issue (steers their packets to its
    // sockets); none when it has no sockets of its own.
    std::optional<uint8_t> steer;
    // This lane's thread: the last id looked up in this batch and its connection. Packets
    // mostly come in runs of one connection's, and these skip the lock and the map; forgotten
    // at the batch's end, so an id removed meanwhile stops matching by the next batch.
    std::string lastCid;
    std::shared_ptr<QuicConnection> lastConn;
    // Packets on its own sockets for the first lane's dispatch, gathered during one batch.
    std::vector<Forward> forward;
    // Datagrams its own sockets got: taken by its connections, passed on to the dispatch.
    std::atomic<uint64_t> taken{0}, passed{0};
    // Packets for this lane gathered by the dispatch during one batch (dispatch thread only),
    // then moved to `inbox` under `mutex` at the batch's end; the three vectors trade places
    // so that their buffers are reused.
    std::vector<Arrival> staged;
    size_t stagedUsed = 0;
    std::mutex mutex;
    std::vector<Arrival> inbox;
    size_t inboxUsed = 0;
    bool drainPosted = false;

    // QuicLane
    asio::io_context& io() override { return context; }
    bool here() const override { return std::this_thread::get_id() == id; }
    void send_packet(const asio::ip::udp::endpoint& to, const uint8_t* data, size_t len) override;
    void send_packets(const asio::ip::udp::endpoint& to, const uint8_t* data, size_t len, size_t segment) override;
    std::vector<uint8_t>& tx_buffer() override { return tx; }
    void touch(std::shared_ptr<QuicConnection> c) override { touched.push_back(std::move(c)); }
    void leave() override { --connections; }
    std::string new_cid(size_t length) const override;
    void add_cid(const std::string& cid, const std::shared_ptr<QuicConnection>& c) override;
    void remove_cid(const std::string& cid) override;
    bool stopped() const override;
    const TransportSettings& transport() const override;
    bool cubic() const override;
    uint64_t start_bitrate() const override;
    const TlsIdentity& identity() const override;
    const std::string& reset_secret() const override;
    std::optional<std::string> relay_of(const asio::ip::udp::endpoint& remote) const override;
  };

  // Binds every socket and starts the endpoint thread. Throws LinkError(Bind).
  static std::shared_ptr<Engine> start(Config config);
  ~Engine();
  // Ends every connection and stops the thread; later operations fail as on ended connections.
  void shutdown();
  // Ends every connection as shutdown() does, drops those waiting to be accepted, and goes on
  // serving; returns once they ended. Not while the endpoint shuts down. For fuzzing: each
  // input meets an endpoint without connections, at no cost of a new one.
  void end_connections();

  // Dials `remote`; the handshake must show the Ed25519 key `expectedKey`. Throws `Connect`.
  asio::awaitable<std::shared_ptr<Conn>> connect(asio::ip::udp::endpoint remote, std::string expectedKey,
                                                 cc::TargetBitrate target);
  // The next connection a peer opened (servers), as soon as it is admitted; nullopt after shutdown.
  asio::awaitable<std::optional<Incoming>> accept();

  std::vector<asio::ip::udp::endpoint> local_endpoints() const;
  const std::string& public_key() const { return identity_->public_key(); }
  const TlsIdentity& identity() const { return *identity_; }
  const Config& config() const { return config_; }
  // The dispatch thread's (the first lane's) context.
  asio::io_context& io() { return lanes_[0]->context; }
  bool stopped() const { return stopped_.load(); }

  // Handles `datagram` as if it had arrived on socket `socket` from `from`, on the endpoint
  // thread, and returns once it has been handled. For tests and fuzzing: the whole arrival
  // path (connection-id map, admission guard, new connections) without a network.
  void inject_packet(size_t socket, const asio::ip::udp::endpoint& from, std::string_view datagram);

  // Set once, before connections use relayed addresses.
  void set_relay_hooks(RelayHooks hooks);
  std::shared_ptr<const RelayHooks> relay_hooks() const;
  // A packet through a relay from the synthetic address `from`, handled on the endpoint
  // thread as if it had arrived on a socket.
  void deliver_relayed(const asio::ip::udp::endpoint& from, std::string packet);
  // Packets of one read from a relay, handled in one turn of the dispatch.
  struct Relayed {
    asio::ip::udp::endpoint from;
    std::string packet;
  };
  void deliver_relayed(std::vector<Relayed> packets);
  // How many lanes have a thread running (tests).
  size_t running_lanes() const;
  // Datagrams lane `lane`'s own sockets got: taken by its connections, and passed on to the
  // dispatch (tests).
  std::pair<uint64_t, uint64_t> lane_arrivals(size_t lane) const;
  // The live connection whose current path leads to `remote`, if any; of several (a peer's
  // last connection not yet timed out beside its new one, both through its relay), the newest.
  std::shared_ptr<QuicConnection> connection_at(const asio::ip::udp::endpoint& remote) const;
  // The socket that sends to `to`'s address family: its index and local address.
  std::optional<std::pair<size_t, asio::ip::udp::endpoint>> socket_for(const asio::ip::udp::endpoint& to) const;
  // Any thread: sends one datagram that is not QUIC (discovery, punching) from socket `socket`;
  // with `hops`, under that IP time to live (IPv6 hop limit) instead of the system's.
  void send_raw(size_t socket, const asio::ip::udp::endpoint& to, std::string packet, int hops = 0);
  void deliver_incoming(Incoming in);

 private:
  explicit Engine(Config config);
  // Any thread.
  void add_cid(const std::string& cid, const std::shared_ptr<QuicConnection>& c);
  void remove_cid(const std::string& cid);
  // A lane for a new connection (counted there until it ends); starts its thread if needed.
  Lane& place();
  // What a connection on `lane` sees of the engine; it holds the engine alive.
  std::shared_ptr<QuicLane> laneHandle(Lane& lane) { return std::shared_ptr<QuicLane>(shared_from_this(), &lane); }
  // A new connection id of `length` bytes for a connection on `lane`.
  std::string new_cid(const Lane& lane, size_t length) const;
  // On `lane`'s thread.
  bool on(const Lane& lane) const { return lane.here(); }
  // `lane`'s thread only (see `QuicLane`).
  void send_packet(Lane& lane, const asio::ip::udp::endpoint& to, const uint8_t* data, size_t len);
  void send_packets(Lane& lane, const asio::ip::udp::endpoint& to, const uint8_t* data, size_t len, size_t segment);
  void receiveOn(Lane& lane, size_t socket);
  void drain(Lane& lane, size_t socket);
  // A lane's own sockets: its connections' packets are handled there, the rest forwarded.
  void laneArrival(Lane& lane, size_t socket, const asio::ip::udp::endpoint& from, const uint8_t* data, size_t len);
  void endOwnBatch(Lane& lane);
  // Binds `lane`'s sockets beside the endpoint's (under `lanesMutex_`, before its thread runs).
  void openLaneSockets(Lane& lane);
  void closeSockets(Lane& lane);
  // The descriptor `lane` sends to `to` from: its own socket on that address family, else the
  // endpoint's.
  int sendFd(const Lane& lane, const asio::ip::udp::endpoint& to) const;
  // After a batch of the dispatch: its own connections' batch ends, and the packets it handed
  // to other lanes go there.
  void endBatch();
  void endLaneBatch(Lane& lane);
  void handOff(Lane& lane, const std::shared_ptr<QuicConnection>& c, const asio::ip::udp::endpoint& local,
               const asio::ip::udp::endpoint& from, const uint8_t* data, size_t len);
  void drainLane(Lane& lane);
  // A packet of `c`: handled here on the first lane, else handed to its own.
  void deliver(const std::shared_ptr<QuicConnection>& c, const asio::ip::udp::endpoint& local,
               const asio::ip::udp::endpoint& from, const uint8_t* data, size_t len);
  void startLane(Lane& lane);
  void runLane(Lane& lane);
  // Ends the connections that live on `lane` (on its thread).
  void endConnections(Lane& lane);
  void sendNow(const Lane& lane, const asio::ip::udp::endpoint& to, const uint8_t* data, size_t len);
  void onPacket(size_t socket, const asio::ip::udp::endpoint& from, const uint8_t* data, size_t len);
  void handlePacket(const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& from, const uint8_t* data,
                    size_t len, size_t socket);
  // Not a packet of a connection: discovery answers and punch packets; whether it was one.
  bool otherPacket(size_t socket, const asio::ip::udp::endpoint& from, const uint8_t* data, size_t len);
  // A new connection's first packet (servers).
  void acceptNew(const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& from, const uint8_t* data,
                 size_t len, size_t socket);
  mutable std::mutex hooksMutex_;
  std::shared_ptr<const RelayHooks> hooks_;

  Config config_;
  std::unique_ptr<TlsIdentity> identity_;
  std::string resetSecret_;
  // Fixed at start; a lane's thread starts later, under `lanesMutex_`.
  std::vector<std::unique_ptr<Lane>> lanes_;
  mutable std::mutex lanesMutex_;
  // Dispatch thread: lanes that got packets in this batch and wait for their post.
  std::vector<bool> handedOff_;
  // The endpoint's sockets' descriptors (the first lane's), any thread.
  std::vector<int> fds_;
  // Several sockets share each address, one per running lane (the kernel's port sharing);
  // the number of lanes that joined so far.
  bool shared_ = false;
  // The port's steering program is attached (with the first lane beyond the first).
  bool steering_ = false;
  size_t joined_ = 0;
  // The bound address of each socket, read once: every packet in and out names it.
  std::vector<asio::ip::udp::endpoint> locals_;
  static constexpr size_t kRecvBatch = 32;
  mutable std::mutex cidsMutex_;
  // Looked up by views: a 16-byte id would not fit a string's inline buffer.
  std::map<std::string, std::shared_ptr<QuicConnection>, std::less<>> cids_;
  std::atomic<bool> stopped_{false};
  uint64_t stopHook_ = UINT64_MAX;

  // A dial between its call and its lane's answer: the connection, or why there is none.
  struct Dialed {
    std::shared_ptr<QuicConnection> conn;
    std::string failure;
  };
  // The dials whose lane has not answered yet; a stop answers them, as their lane may never.
  std::mutex dialsMutex_;
  std::map<uint64_t, std::shared_ptr<sync::OneShot<Dialed>>> dials_;
  uint64_t nextDial_ = 0;

  std::mutex incomingMutex_;
  std::deque<Incoming> incoming_;
  bool incomingClosed_ = false;
  std::shared_ptr<sync::Notify> incomingWake_ = std::make_shared<sync::Notify>();
};

}  // namespace kk_link::transport::quic
