#pragma once

#include <deque>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "link/media/server/AudioStreamSender.h"
#include "link/media/wire/CursorDatagram.h"
#include "link/media/server/CursorSender.h"
#include "link/media/wire/Feedback.h"
#include "link/media/wire/FrameMeta.h"
#include "link/media/MediaStats.h"
#include "link/media/rate/RateController.h"
#include "link/media/rate/RttWindow.h"
#include "link/media/server/SendError.h"
#include "link/media/server/SendGate.h"
#include "link/media/server/ServerConfig.h"
#include "link/media/server/ServerMediaEvent.h"
#include "link/media/server/TxTrace.h"
#include "link/media/server/VideoStreamSender.h"

namespace kk_link_media::server {

template <class T>
using SendResult = std::variant<T, video_tx::SendError>;

// The media sender of a session (the Mac side): a state machine fed with encoded media,
// received datagrams and the time, that hands out datagrams, a wake-up deadline and events.
class ServerMedia {
 public:
  explicit ServerMedia(const ServerConfig& config);

  // --- streams and frames
  void open_video(uint8_t stream);
  void close_video(uint8_t stream);
  bool has_video(uint8_t stream) const { return video_.count(stream) != 0; }
  std::optional<double> frame_rate_cap(uint8_t stream) const;
  bool can_send_frame(Micros now, uint8_t stream, uint64_t transportQueued, std::optional<uint64_t> transportSpace);
  SendResult<uint32_t> send_frame(Micros now, uint8_t stream, const wire::FrameMeta& meta, ByteView au);
  void open_audio(uint8_t stream);
  void close_audio(uint8_t stream) { audio_.erase(stream); }
  SendResult<uint32_t> send_audio(Micros now, uint8_t stream, uint64_t timeUs, ByteView packet);
  void send_cursor(uint8_t stream, ByteView json);
  std::optional<ServerMediaEvent> poll_event();

  // --- pacing and transmission
  std::optional<Bytes> poll_transmit(Micros now);
  std::optional<Micros> poll_timeout(Micros now) const;
  void handle_timeout(Micros now);
  uint64_t pacing_bps(Micros now) const;
  std::optional<SendGate> send_gate(Micros now, uint8_t stream, uint64_t transportQueued,
                                    std::optional<uint64_t> transportSpace);
  void set_network(Micros now, uint8_t kind);
  void set_rtt(Micros now, Micros rtt);
  void set_rtt_floor(Micros now, Micros rtt) { rate_.add_rtt_floor(now, rtt); }

  // --- feedback
  std::variant<std::monostate, wire::WireError> handle_datagram(Micros now, ByteView datagram);
  void request_keyframe(Micros now, uint8_t stream);
  void on_persistent_congestion(Micros now);
  stats::MediaStats stats(Micros now);
  std::vector<TxTrace> take_tx_traces(Micros now);

  // --- read-outs
  void set_mtu(uint64_t mtu) { mtu_ = mtu; }
  uint64_t mtu() const { return mtu_; }
  const rate::RateController& rate() const { return rate_; }
  rate::RateController& rate() { return rate_; }
  const SharedTargetRate& target_cell() const { return rate_.cell(); }
  uint64_t queued_video_bytes() const { return queuedVideoBytes_; }
  const video_tx::VideoStreamSender* video(uint8_t stream) const;
  const audio::AudioStreamSender* audio(uint8_t stream) const;
  uint64_t total_bytes_sent() const { return totalSent_; }

 private:
  struct TxRecord {
    uint64_t tseq;
    Micros sentAt;
    uint32_t len;
    bool reported;
  };
  struct Announcement {
    uint64_t target, encoder;
    Micros at;
  };

  double measured_loss(Micros now) const { return rate_.recent_loss(now); }
  double cap_for(double current, uint64_t encoderBps) const;
  void check_target(Micros now);
  void finish_traces(Micros now);
  TxTrace* find_trace(uint8_t stream, uint32_t frame);
  void stamp(Micros now, Bytes& datagram, size_t tseqOffset);
  void handle_transport_report(Micros now, const wire::TransportReport& r);
  void handle_nack(Micros now, const wire::Nack& n);
  void handle_frame_report(Micros now, const wire::FrameReport& r);
  void handle_input(Micros now, const wire::InputDatagram& in);
  void emit(ServerMediaEvent e) { events_.push_back(std::move(e)); }
  // Shard `i` of block `b` of a sent frame as a retransmitted datagram.
  static Bytes retransmission(uint8_t stream, const video_tx::SentFrame& sf, size_t b, size_t i);
  // The repeat of the last frame's last shard, if due now; queued as a retransmission.
  void queue_tail_repeat(Micros now);

  // The shard that ended the video queue, to go once more at `at` if nothing follows it.
  struct Tail {
    uint8_t stream = 0;
    uint32_t frame = 0;
    uint8_t block = 0;
    uint16_t shard = 0;
    Micros at = 0;
  };
  std::optional<Tail> tail_;

  ServerConfig config_;
  rate::RateController rate_;
  uint64_t mtu_;
  std::map<uint8_t, video_tx::VideoStreamSender> video_;
  std::map<uint8_t, audio::AudioStreamSender> audio_;
  std::map<uint8_t, CursorSender> cursor_;
  std::deque<Bytes> controlQueue_, audioQueue_, retxQueue_, videoQueue_;
  uint64_t queuedVideoBytes_ = 0;
  std::deque<ServerMediaEvent> events_;
  std::optional<Announcement> announced_;
  std::optional<Micros> recheckAt_;

  double budget_ = 0;
  std::optional<Micros> budgetAt_;
  bool idle_ = true;
  uint64_t tseq_ = 0;
  std::deque<TxRecord> history_;
  time::RttWindow rtt_{10'000'000, 4096};
  uint64_t totalSent_ = 0;

  std::optional<uint64_t> refUs_;
  uint32_t highestDiscrete_ = 0, highestMove_ = 0;
  bool ackDue_ = false;
  std::deque<TxTrace> openTraces_, finishedTraces_;
};

}  // namespace kk_link_media::server
