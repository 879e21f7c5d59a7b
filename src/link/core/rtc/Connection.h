#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "link/core/rtc/Dcep.h"
#include "link/core/rtc/Dtls.h"
#include "link/core/rtc/Ice.h"
#include "link/core/rtc/Sctp.h"
#include "link/core/rtc/Sdp.h"

namespace kk_link::rtc {

// The settings of one connection; Hub::new_rtc gives the checks' 40 retransmissions at most
// 250 ms apart, statistics every 250 ms and a 4 MiB SCTP buffer.
struct RtcSettings {
  std::shared_ptr<const Certificate> certificate;
  IceSettings ice;
  double stats_interval = 0.25;
  uint32_t sctp_buffer = 4'194'304;
  uint64_t max_message_size = 262'144;
};

namespace rtc_event {
struct IceStateChanged { IceState state; };
// DTLS and SCTP are up: channels can carry data.
struct Connected {};
struct ChannelOpen { uint16_t id; std::string label; std::string protocol; bool remote; };
struct ChannelData { uint16_t id; Bytes data; bool binary; };
struct ChannelClosed { uint16_t id; };
struct BufferedAmountLow { uint16_t id; };
struct Stats {
  std::optional<double> rtt;
  std::optional<std::pair<SocketAddr, SocketAddr>> selected;  // (local, remote)
};
// The connection cannot go on; the reason is the text the user sees.
struct Failed { std::string reason; };
struct Closed {};
}  // namespace rtc_event

using RtcEvent = std::variant<rtc_event::IceStateChanged, rtc_event::Connected, rtc_event::ChannelOpen,
                              rtc_event::ChannelData, rtc_event::ChannelClosed, rtc_event::BufferedAmountLow,
                              rtc_event::Stats, rtc_event::Failed, rtc_event::Closed>;

// One WebRTC data-channel connection with one peer: ICE, DTLS, SCTP and DCEP stacked, sans IO.
//
// A datagram's way in: the socket's owner reads a datagram, asks accepts() of each connection
// (or its routing table), and hands it to handle_input() with its source and the local address
// it arrived at. STUN goes to the ICE agent; DTLS records, from an address that passed a check,
// go to DTLS, whose application records are SCTP packets; SCTP messages with PPID 50 are DCEP,
// the rest are channel messages and come out as ChannelData events.
// The way out: write() hands a message to SCTP, whose packets DTLS seals into datagrams, which
// leave as transmits on ICE's selected pair: take_transmits() gives each with the local
// address to send from and the destination.
// Time: the caller gives "now" (uptime seconds) to every call and calls handle_timeout() at
// next_timeout(). SCTP's clock is process-wide (see Sctp), so all connections of a process
// take one time base.
class Connection {
 public:
  struct Input {
    SocketAddr source;
    SocketAddr destination;
    ByteView data;
  };
  struct Transmit {
    SocketAddr source;
    SocketAddr destination;
    Bytes data;
    int hops = 0;  // the IP time to live to send with; 0: the system's
  };
  enum class WriteStatus { taken, not_ready, error };
  struct WriteResult {
    WriteStatus status;
    std::string error;  // for WriteStatus::error
  };

  Connection(RtcSettings settings, double now);
  ~Connection();

  // Throws RtcError "candidate: address not usable" for addresses no peer can reach.
  void add_local_candidate(const Candidate& candidate);
  const Bytes& local_fingerprint() const { return settings_.certificate->fingerprint(); }

  // Offerer: create_offer (controlling, a=setup:actpass), then apply_answer.
  std::string create_offer(double now);
  void apply_answer(std::string_view sdp, double now);
  // Answerer: the answer to an offer (controlled, a=setup:active). A later offer with a new
  // ufrag is the peer's ICE restart and gets an answer with our new credentials. Throws
  // RtcError; a refused offer changes nothing and sends nothing.
  std::string accept_offer(std::string_view sdp, double now);
  // Our ICE restart: a new offer with new credentials; the setup role and the certificate stay.
  std::string restart_offer(double now);

  bool accepts(const Input& input) const;
  void handle_input(const Input& input, double now);
  void handle_timeout(double now);
  std::optional<double> next_timeout() const;
  std::deque<Transmit> take_transmits() { return std::exchange(out_, {}); }
  std::deque<RtcEvent> take_events() { return std::exchange(events_, {}); }

  // A new channel; its id (negotiated ones keep theirs). In-band channels of the offerer can
  // only be added once the answer has fixed the DTLS role.
  uint16_t add_channel(const ChannelConfig& config);
  WriteResult write(uint16_t id, ByteView data, bool binary = true);
  size_t buffered_amount(uint16_t id) const;
  void set_buffered_amount_low_threshold(uint16_t id, size_t bytes);
  void close_channel(uint16_t id);
  void close(double now);
  bool closed() const { return closed_; }
  IceState ice_state() const { return ice_.state(); }

 private:
  struct Channel {
    ChannelConfig config;
    bool open = false;
    bool announced = false;  // OPEN sent (in-band, ours)
    bool closing = false;
  };
  SessionDescription local_description(SdpType type) const;
  void apply_remote(const SessionDescription& remote, double now);
  void start_transport();
  void pump(double now);
  void on_sctp_message(uint16_t stream, uint32_t ppid, Bytes data);
  void fail(std::string reason);
  Sctp::Reliability reliability(const ChannelConfig& c) const { return {c.ordered, c.max_retransmits}; }

  RtcSettings settings_;
  Ice ice_;
  std::unique_ptr<Dtls> dtls_;
  std::unique_ptr<Sctp> sctp_;
  std::optional<SetupRole> setup_;      // ours, once negotiated
  std::optional<SessionDescription> remote_;
  std::optional<SessionDescription> pending_offer_;  // our offer awaiting its answer
  std::string session_id_;
  uint64_t version_ = 1;
  std::map<uint16_t, Channel> channels_;
  bool connected_ = false;
  bool sctp_started_ = false;
  bool failed_ = false;
  bool closing_ = false;
  bool closed_ = false;
  double closing_since_ = 0;
  double next_stats_ = 0;
  double now_ = 0;
  std::deque<Transmit> out_;
  std::deque<RtcEvent> events_;
};

}  // namespace kk_link::rtc
