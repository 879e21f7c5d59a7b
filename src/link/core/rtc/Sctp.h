#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>

#include "link/core/rtc/RtcTypes.h"

struct socket;

namespace kk_link::rtc {

// The SCTP association of one connection, on usrsctp over AF_CONN: no threads, no raw
// sockets. Lower side: SCTP packets from and to DTLS (handle_packet, take_packets). Upper
// side: messages per stream with their PPID, stream resets and the association's state.
//
// usrsctp is one stack per process: it is initialised once (with usrsctp_init_nothreads), its
// timers run on one process-wide SCTP clock, and every call into it holds one process-wide
// lock. The clock is advanced by the largest time any association has been given
// (advance_time), so callers of one process must share one time base (tests: one manual
// clock). usrsctp's callbacks only queue: a timer of one association may queue packets of
// another, which that one's owner takes on its next poll. One more clock hides inside usrsctp:
// on a retransmission timeout it resends only what was sent one RTO ago by gettimeofday().
class Sctp {
 public:
  static constexpr uint16_t kPort = 5000;
  // 1200 bytes of UDP payload minus the DTLS record overhead (13 header, 8 explicit nonce, 16
  // tag) for AES-GCM.
  static constexpr uint32_t kPathMtu = 1163;
  // usrsctp gives no next-timer time: an association that lives asks for time this often.
  static constexpr double kTick = 0.02;

  struct Settings {
    // Send and receive socket buffer of the association.
    uint32_t buffer_size = 4'194'304;
    // The largest message we accept (our a=max-message-size).
    uint64_t max_receive = 262'144;
  };

  struct Message {
    uint16_t stream = 0;
    uint32_t ppid = 0;
    Bytes data;
  };

  struct Event {
    enum class Kind { connected, message, stream_reset, closed, buffered_low };
    Kind kind;
    uint16_t stream = 0;
    uint32_t ppid = 0;
    Bytes data;
  };

  enum class SendResult { taken, not_ready, error };

  struct Reliability {
    bool ordered = true;
    // Partial reliability by retransmissions (RFC 3758 PR-SCTP "rtx"); none: fully reliable.
    std::optional<uint16_t> max_retransmits;
  };

  explicit Sctp(Settings settings);
  ~Sctp();
  Sctp(const Sctp&) = delete;
  Sctp& operator=(const Sctp&) = delete;

  // Both ends of a data channel connect: SCTP resolves the collision of their INITs.
  void connect(uint16_t remote_port = kPort);
  void handle_packet(ByteView packet);
  // Advances the process-wide SCTP clock to `now` if it is the largest time yet.
  void advance_time(double now);

  // The peer's a=max-message-size: a larger send fails.
  void set_max_send(uint64_t bytes) { max_send_ = bytes; }
  SendResult send(uint16_t stream, uint32_t ppid, ByteView data, Reliability reliability);
  // Bytes written on the stream that usrsctp has not taken yet.
  size_t buffered_amount(uint16_t stream) const;
  void set_low_threshold(uint16_t stream, size_t bytes);
  // Resets our outgoing side of the stream (closing a data channel, RFC 8831 section 6.7).
  void reset_stream(uint16_t stream);
  void close();

  // Locked: another association's timer can end this one.
  bool connected() const;
  bool closed() const;

  std::deque<Bytes> take_packets();
  std::deque<Event> take_events();

  // For usrsctp's callbacks, which run inside the calls above.
  void on_packet(const void* data, size_t size);
  void on_receive(void* data, size_t size, uint16_t stream, uint32_t ppid, int flags);

 private:
  struct Pending {
    uint16_t stream;
    uint32_t ppid;
    Bytes data;
    Reliability reliability;
  };
  void flush();
  void on_notification(const uint8_t* data, size_t size);
  void sent(uint16_t stream, size_t bytes);

  Settings settings_;
  struct socket* sock_ = nullptr;
  bool connected_ = false;
  bool closed_ = false;
  uint64_t max_send_ = 65536;
  std::deque<Pending> pending_;
  size_t pending_bytes_ = 0;
  std::map<uint16_t, size_t> buffered_;
  std::map<uint16_t, size_t> low_threshold_;
  std::map<uint16_t, Bytes> partial_;
  std::map<uint16_t, bool> oversize_;
  std::deque<Bytes> packets_;
  std::deque<Event> events_;
};

}  // namespace kk_link::rtc
