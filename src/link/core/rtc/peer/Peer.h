#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "link/core/CloseInfo.h"
#include "link/core/Transport.h"
#include "link/core/async/Notify.h"
#include "link/core/async/Watch.h"
#include "link/core/endpoint/Path.h"
#include "link/core/rtc/Connection.h"
#include "link/core/rtc/hub/Hub.h"
#include "link/core/rtc/peer/StreamLedger.h"
#include "link/core/rtc/signal/SdpText.h"
#include "link/core/session/Session.h"

namespace kk_link::rtc::peer {

constexpr size_t kDatagramQueue = 4096;
constexpr size_t kDatagramBytes = 1'048'576;
constexpr size_t kMaxDatagram = 1200;
constexpr size_t kMaxMessage = 16'384;
constexpr size_t kMaxStreamsInUse = 32;

ChannelConfig control_config();
ChannelConfig dgram_config();

// One WebRTC connection of a hub: the stack's state machine, the channels that carry a link
// session over it and the task that serves its timers. Everything mutable sits under one lock;
// whoever holds it pumps the stack, so a datagram is answered in the call that brought it.
class Peer : public hub::HubPeer, public std::enable_shared_from_this<Peer> {
 public:
  static std::shared_ptr<Peer> start(std::shared_ptr<hub::Hub> hub, bool server, std::unique_ptr<Connection> rtc,
                                     std::vector<signal::ParsedCandidate> remoteCandidates, std::string remoteId);
  ~Peer() override;

  // Answering side: makes the "control" and "dgram" channels on the stack.
  void open_negotiated();
  // Offering side: the ids the two channels got when they were added to the offer.
  void adopt_negotiated(uint16_t control, uint16_t dgram);

  // Runs `f` on the stack under the lock, then pumps it (the dial's answer, a restart's offer).
  template <class F>
  auto with_rtc(F f) {
    std::unique_lock lock(mutex_);
    struct Settle {
      Peer& p;
      std::unique_lock<std::mutex>& l;
      ~Settle() { p.settle(l); }
    } settle{*this, lock};
    return f(*st_.rtc);
  }

  // HubPeer
  uint64_t number() const override { return number_; }
  bool offer(const Connection::Input& input, double now) override;
  void count_received(size_t bytes) override { received_ += bytes; }
  void end_for_close() override;

  // The timer step: the next wake-up, or none once the peer is dead.
  std::optional<double> tick();
  void finish(session::CloseInfo info);
  path::PathInfo classify(const SocketAddr& remote) const;
  bool is_ended() const;
  bool is_dead() const;
  bool is_connected() const;
  const std::string& remote_id() const { return remoteId_; }
  const std::shared_ptr<hub::Hub>& hub() const { return hub_; }
  // The remote's ICE restart: the answer to its new offer, the new candidates kept. Throws
  // LinkError (Closed "the connection ended", InvalidArgument "restart: …").
  std::string renegotiate(std::string_view offerSdp, std::vector<signal::ParsedCandidate> candidates);

  // Waits until the control channel is open (its halves) or the peer ended (none).
  asio::awaitable<std::optional<transport::Stream>> control_stream();
  // Counts the remote's ICE restarts; a connect timer starts again at each.
  sync::Watch<uint64_t>::Receiver watch_restarts() const { return restarts_.subscribe(); }
  // Waits until the stack reports the connection up (true) or the peer ended (false).
  asio::awaitable<bool> connected();

 private:
  friend class RtcConn;
  friend class RtcSend;
  friend class RtcRecv;
  struct Port : ChannelPort {
    Connection* rtc = nullptr;
    std::set<uint16_t>* open = nullptr;
    bool channel_open(uint16_t id) const override { return open->count(id) > 0; }
    Connection::WriteResult write(uint16_t id, ByteView data, bool binary) override {
      return rtc->write(id, data, binary);
    }
    void close_channel(uint16_t id) override { rtc->close_channel(id); }
    size_t buffered_amount(uint16_t id) const override { return rtc->buffered_amount(id); }
  };
  struct St {
    std::unique_ptr<Connection> rtc;
    std::optional<uint16_t> control, dgram;
    std::deque<std::string> outDatagrams;
    size_t outBytes = 0;
    std::deque<uint16_t> accepted;
    std::vector<signal::ParsedCandidate> remoteCandidates;
    double nextTimeout = 0, wakeDeadline = 0;
    std::optional<double> disconnectedSince;
    std::optional<double> rtt;
    std::optional<std::pair<SocketAddr, SocketAddr>> selected;
    std::optional<double> closeRequestedAt, closingStartedAt;
    std::optional<SocketAddr> lastSource;
    std::set<uint16_t> open;
    Port port;
    std::unique_ptr<StreamLedger> ledger;
    bool credit = false, acceptsStreams = false, connected = false, ended = false, dead = false, changed = false;
  };

  Peer(std::shared_ptr<hub::Hub> hub, bool server, std::unique_ptr<Connection> rtc,
       std::vector<signal::ParsedCandidate> remote, std::string remoteId);
  void drain();
  void handle(RtcEvent& event, double now);
  void flush_datagrams();
  void fail(const std::string& error);
  void finish_locked(session::CloseInfo info);
  void request_close(double at, bool onlyIfNone);
  void publish_path(const SocketAddr& remote);
  // Drains, unlocks and wakes whoever the change concerns.
  void settle(std::unique_lock<std::mutex>& lock);
  void wake_waiters();
  void release(uint16_t id);
  asio::awaitable<void> drive();
  transport::Stream halves(uint16_t id);

  const std::string remoteId_;
  const std::shared_ptr<hub::Hub> hub_;
  sync::Watch<path::PathInfo> path_;
  sync::Watch<std::optional<session::CloseInfo>> end_;
  const uint64_t number_;
  mutable std::mutex mutex_;
  St st_;
  sync::Watch<uint64_t> stateChanged_;
  sync::Watch<uint64_t> restarts_{0};
  sync::Notify timer_;
  std::mutex inboxMutex_;
  std::deque<std::string> inbox_;
  bool inboxOpen_ = true;
  sync::Notify inboxReady_;
  std::atomic<uint64_t> sent_{0}, received_{0};
  const bool server_;
};

// The transport connection a link session runs over on the WebRTC path.
class RtcConn : public transport::Conn, public session::RtcSeam {
 public:
  explicit RtcConn(std::shared_ptr<Peer> peer) : peer_(std::move(peer)) {}
  ~RtcConn() override;

  const std::shared_ptr<Peer>& peer() const { return peer_; }
  // Throws LinkError (Closed "session ended").
  transport::Stream open_stream();
  std::optional<SocketAddr> remote_addr() const;

  asio::awaitable<transport::Stream> open_bi() override;
  asio::awaitable<std::optional<transport::Stream>> accept_bi() override;
  std::optional<std::string> send_datagram(std::string_view datagram) override;
  asio::awaitable<std::optional<transport::Bytes>> read_datagram() override;
  size_t max_datagram_size() const override { return kMaxDatagram; }
  size_t datagram_send_room() const override;
  std::optional<std::chrono::nanoseconds> rtt() const override;
  path::PathInfo path(const std::set<std::string>& knownDirect) const override;
  std::string remote_id() const override { return peer_->remote_id(); }
  void close(session::CloseCode code, std::string_view reason) override;
  asio::awaitable<transport::Ended> closed() override;
  bool is_closed() const override { return peer_->is_ended(); }
  void enable_credit() override;
  transport::ConnCounters counters() const override;
  std::optional<session::CloseInfo> recorded_close() const override { return std::nullopt; }
  void peer_closed(std::optional<session::CloseCode> code, std::string reason) override;

 private:
  std::shared_ptr<Peer> peer_;
};

}  // namespace kk_link::rtc::peer
