#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <gnutls/gnutls.h>

#include <asio/steady_timer.hpp>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "link/core/session/MediaCc.h"
#include "link/core/async/Notify.h"
#include "link/core/async/OneShot.h"
#include "link/core/Transport.h"
#include "link/core/quic/QuicLane.h"
#include "link/core/quic/QuicStream.h"
#include "link/core/session/TargetBitrate.h"
#include "link/core/async/Watch.h"

namespace kk_link::transport::quic {

// One ngtcp2 connection. Its ngtcp2 state is touched on its lane's thread only (the
// "endpoint thread" below); the Conn operations post there or work on the mutex-guarded queues.
// Its engine made it and it sees the engine only as its `QuicLane`, which it holds alive.
class QuicConnection final : public Conn {
 public:
  static constexpr size_t kCidLen = 16;
  static constexpr size_t kStreamSendCap = 1 << 20;
  static constexpr size_t kMaxUdpPayload = 1452;

  // On `lane`'s thread (the dispatch thread for a server's), which the connection keeps for
  // its life. Throws LinkError.
  static std::shared_ptr<QuicConnection> make_client(std::shared_ptr<QuicLane> lane, const asio::ip::udp::endpoint& local,
                                                     const asio::ip::udp::endpoint& remote, std::string expectedKey,
                                                     cc::TargetBitrate target);
  static std::shared_ptr<QuicConnection> make_server(std::shared_ptr<QuicLane> lane, const asio::ip::udp::endpoint& local,
                                                     const asio::ip::udp::endpoint& remote, const ngtcp2_pkt_hd& hd);
  ~QuicConnection() override;

  // Conn
  asio::awaitable<Stream> open_bi() override;
  asio::awaitable<std::optional<Stream>> accept_bi() override;
  std::optional<std::string> send_datagram(std::string_view datagram) override;
  // The reader's step after a wait runs on the I/O thread that took the datagram (Adopt.h), up
  // to its next wait: there it must not block, wait for this connection's I/O or take long.
  asio::awaitable<std::optional<Bytes>> read_datagram() override;
  size_t max_datagram_size() const override { return maxDatagram_.load(); }
  size_t datagram_send_room() const override;
  std::optional<std::chrono::nanoseconds> rtt() const override;
  path::PathInfo path(const std::set<std::string>& knownDirect) const override;
  std::string remote_id() const override;
  sync::Watch<uint64_t>::Receiver path_events() override { return pathEvents_.subscribe(); }
  void close(session::CloseCode code, std::string_view reason) override;
  asio::awaitable<Ended> closed() override;
  bool is_closed() const override { return closedFlag_.load() || closeRequested_.load(); }
  // The transport's own end (endpoint thread state).
  bool ended() const { return closedFlag_.load(); }
  // The order connections were made in, over the whole process: a later one has a higher one.
  uint64_t serial() const { return serial_; }
  ConnCounters counters() const override;
  std::optional<session::CloseInfo> recorded_close() const override;

  // Endpoint thread.
  void on_packet(const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& from, const uint8_t* data,
                 size_t len);
  void flush();
  // Once per batch of arrived packets that touched this connection: wakes the readers that
  // got data and sends what the batch made due.
  void after_batch();
  void end(Ended e);
  // Ends without sending anything; late packets of the peer are swallowed for a while.
  void drop();
  void bind_target(cc::TargetBitrate target);
  // Completes when the handshake is done; the error text when it failed.
  sync::OneShot<std::optional<std::string>>& handshake() { return handshake_; }
  // Starts moving to the path (local, remote); the move happens once QUIC has validated it.
  // False when it cannot start now: a server (only the dialler moves; the server follows),
  // a handshake not yet confirmed, a validation still under way, no spare connection id, or
  // the local address of the current path. An immediate move (to a path known to work, such
  // as the relay) sends there at once and validates it meanwhile, even while another
  // validation is under way. Any engine thread: off its own lane it waits for the lane's answer.
  bool migrate(const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& remote, bool immediate = false);
  bool migrating() const { return validating_.load(); }
  // Runs `f` on the connection's lane once a move can start (the handshake confirmed and no
  // hold left), soon after the call when one already can. Any thread.
  void when_movable(std::function<void()> f);
  bool movable() const { return confirmed_.load() && !held_.load(); }
  // Until `release_moves`, only immediate moves start: a session opens on the path its dial
  // found, undisturbed. Any thread.
  void hold_moves() { held_ = true; }
  void release_moves();
  QuicLane& lane() const { return *lane_; }
  // The current path's remote address.
  asio::ip::udp::endpoint remote_address() const;
  void on_path_validation(const ngtcp2_path& path, bool ok);
  ngtcp2_conn* raw() const { return conn_; }
  void post(std::function<void()> f);
  // Called when a half consumed received bytes; the peer gets the room back once per batch
  // of reads.
  void credit(const std::shared_ptr<StreamState>& s, size_t n);
  void kick();

 private:
  friend struct Callbacks;
  QuicConnection(std::shared_ptr<QuicLane> lane, bool server, cc::TargetBitrate target);
  bool migrateHere(const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& remote, bool immediate);
  // The lane counts the connection until it ends.
  void leaveLane();
  void setupTls();
  void armTimer();
  void fatal(int liberr);
  void updateCaches();
  std::shared_ptr<StreamState> stream(int64_t id);
  Stream makeHalves(const std::shared_ptr<StreamState>& s);
  void tryOpens();

  const std::shared_ptr<QuicLane> lane_;
  std::atomic<bool> counted_{true};
  const bool server_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  asio::steady_timer timer_;
  asio::ip::udp::endpoint local_;
  std::vector<std::string> cids_;
  std::string expectedKey_;
  std::string verifyError_;
  std::map<int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<sync::OneShot<std::shared_ptr<StreamState>>>> pendingOpens_;
  bool closingSent_ = false;
  std::string closePacket_;
  uint64_t nextDatagramId_ = 0;
  bool dropped_ = false;
  bool handshakeDone_ = false;
  std::atomic<bool> confirmed_{false};
  std::atomic<bool> held_{false};
  std::vector<std::function<void()>> onMovable_;  // lane thread
  // Lane thread: hands the waiting calls on once a move can start.
  void runMovable();
  std::atomic<bool> validating_{false};
  cc::MediaCc cc_;
  ngtcp2_duration lastRttSample_ = 0;
  bool hadRttSample_ = false;
  // The expiry the timer waits for now (UINT64_MAX: no wait pending).
  ngtcp2_tstamp armedExpiry_ = UINT64_MAX;
  bool touched_ = false;
  std::vector<std::shared_ptr<StreamState>> readable_;
  bool datagramsArrived_ = false;
  // Losses of streams already closed, and of datagrams.
  uint64_t lostClosed_ = 0, lostDatagrams_ = 0;
  std::atomic<bool> kickPosted_{false};
  std::atomic<bool> creditPosted_{false};
  std::atomic<uint64_t> uncredited_{0};
  void countLosses();

  mutable std::mutex mutex_;  // the members below
  std::string remoteKey_;
  asio::ip::udp::endpoint remote_;
  std::deque<std::string> dgramOut_;
  size_t dgramOutBytes_ = 0;
  std::deque<std::string> dgramIn_;
  size_t dgramInBytes_ = 0;
  std::deque<Stream> acceptQueue_;
  std::optional<session::CloseInfo> recorded_;
  sync::Notify dgramWake_;
  sync::Notify acceptWake_;

  std::atomic<bool> closedFlag_{false};
  static uint64_t nextSerial();
  const uint64_t serial_ = nextSerial();
  std::atomic<bool> closeRequested_{false};
  std::atomic<size_t> maxDatagram_{0};
  std::atomic<int64_t> rttNs_{-1};
  std::atomic<uint64_t> bytesSent_{0}, bytesReceived_{0}, packetsLost_{0};
  std::atomic<uint64_t> cwnd_{0}, pacingBps_{0};
  sync::Watch<std::optional<Ended>> ended_;
  // Counts validated and failed paths: the session monitor reclassifies at each.
  sync::Watch<uint64_t> pathEvents_;
  sync::OneShot<std::optional<std::string>> handshake_;

 public:
  // For the callbacks (endpoint thread).
  void count_sent(size_t n) { bytesSent_ += n; }
  void count_received(size_t n) { bytesReceived_ += n; }
  bool closing() const { return closingSent_; }
  void resend_close(const asio::ip::udp::endpoint& to);
  uint64_t cwnd() const { return cwnd_.load(); }
  uint64_t pacing_bps() const { return pacingBps_.load(); }
  cc::MediaCc& media_cc() { return cc_; }
  bool engine_stopped() const { return lane_->stopped(); }
  void on_persistent_congestion() {
    auto now = std::chrono::nanoseconds(std::chrono::steady_clock::now().time_since_epoch());
    cc_.on_congestion(now, now, true);
  }
};

// For connections from `Engine::accept` only.
// Completes when the transport handshake is done: nullopt, or why it failed.
asio::awaitable<std::optional<std::string>> handshake_of(std::shared_ptr<Conn> conn);
// Ends a dial's hold on the connection's moves (`Endpoint::connect`); nothing for others.
void release_moves(const std::shared_ptr<Conn>& conn);
// Ends the connection without a word to the peer (its handshake is abandoned).
void drop(const std::shared_ptr<Conn>& conn);
// Makes `target` the cell the connection's congestion controller reads and writes.
void bind_target(const std::shared_ptr<Conn>& conn, cc::TargetBitrate target);
// The cell the connection's congestion controller uses now (read on the endpoint thread).
asio::awaitable<std::optional<cc::TargetBitrate>> target_of(std::shared_ptr<Conn> conn);
// Feeds the connection's controller a persistent congestion event, as the transport would.
void inject_persistent_congestion(const std::shared_ptr<Conn>& conn);

}  // namespace kk_link::transport::quic
