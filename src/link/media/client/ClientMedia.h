#pragma once

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "link/media/client/AudioStreamReceiver.h"
#include "link/media/client/ClientConfig.h"
#include "link/media/client/ClientMediaEvent.h"
#include "link/media/wire/Feedback.h"
#include "link/media/wire/InputDatagram.h"
#include "link/media/MediaStats.h"
#include "link/media/client/ProbeReceiver.h"
#include "link/media/rate/RttWindow.h"
#include "link/media/client/RxTrace.h"
#include "link/media/client/VideoStreamReceiver.h"

namespace kk_link_media::client {

// The media receiver of a session (the phone side): fed with datagrams and the time, it
// hands out frames, audio, cursor and input outcomes, and the feedback and input to send.
class ClientMedia {
 public:
  explicit ClientMedia(const ClientConfig& config = {});

  // --- intake and timers
  std::variant<std::monostate, wire::WireError> handle_datagram(Micros now, ByteView datagram);
  void handle_timeout(Micros now);
  std::optional<Micros> poll_timeout(Micros now) const;
  std::optional<ClientMediaEvent> poll_event();
  void open_video(uint8_t stream);
  void close_video(uint8_t stream);
  void open_audio(uint8_t stream);
  void close_audio(uint8_t stream);
  bool has_video(uint8_t stream) const { return videos_.count(stream) != 0; }
  void set_rtt(Micros now, Micros rtt);
  void frame_decoded(Micros now, uint8_t stream, uint32_t frame, bool ok);

  // --- feedback and input
  std::variant<uint32_t, InputError> send_input(Micros now, wire::InputKind kind, ByteView json);
  void request_keyframe(uint8_t stream);
  std::optional<Bytes> poll_transmit(Micros now);

  // --- statistics, traces, speed test
  stats::MediaStats stats(Micros now) const;
  std::vector<stats::RxTrace> take_rx_traces();
  void open_probe(Micros now, uint8_t stream);
  std::optional<probe::ProbeStats> probe_stats(Micros now, uint8_t stream) const;

  const video_rx::VideoStreamReceiver* video(uint8_t stream) const;
  const audio::AudioStreamReceiver* audio(uint8_t stream) const;
  uint64_t unreadable() const { return unreadable_; }
  uint64_t late_arrivals() const { return lateArrivals_; }
  Micros median_rtt() const { return medianRtt_; }
  void set_mtu(uint64_t mtu) { config_.mtu = mtu; }

 private:
  struct QueuedInput {
    std::optional<Micros> sentAt;
    Bytes json;
    Micros queuedAt;
    uint32_t seq;
    uint8_t sends = 0;
  };
  struct Outcome {
    bool acked;
    uint32_t value;
  };

  video_rx::VideoStreamReceiver& video_or_open(uint8_t stream);
  void record_arrival(Micros now, uint32_t tseq);
  void handle_input_ack(Micros now, uint32_t through);
  void flush(Micros now);
  void feedback_round(Micros now);
  void pack(const std::vector<wire::FeedbackSection>& sections);
  std::optional<Bytes> build_input(Micros now, bool queueWasEmpty);
  Micros latest_rtt() const { return rtt_.latest().value_or(100'000); }

  ClientConfig config_;
  std::map<uint8_t, video_rx::VideoStreamReceiver> videos_;
  std::set<uint8_t> closedVideos_;
  std::map<uint8_t, audio::AudioStreamReceiver> audios_;
  std::set<uint8_t> closedAudios_;
  std::map<uint8_t, uint32_t> cursorSeqs_;
  std::map<uint8_t, probe::ProbeReceiver> probes_;
  std::optional<uint64_t> highestTseq_, reportBase_, maxTseq_;
  std::map<uint64_t, Micros> arrivalTimes_;
  uint64_t lateArrivals_ = 0;
  std::optional<Micros> lastMediaAt_, feedbackAt_;
  time::RttWindow rtt_{10'000'000, 4096};
  Micros medianRtt_ = 100'000;
  std::deque<std::pair<Micros, double>> lossHistory_;
  double lossFloor_ = 0;
  std::deque<ClientMediaEvent> events_;
  std::vector<VideoFrame> delivered_;
  uint64_t unreadable_ = 0;
  uint64_t decodeFailures_ = 0;

  // input
  std::deque<QueuedInput> inputQueue_;
  std::optional<QueuedInput> moveSlot_;
  uint32_t nextInputSeq_ = 1;
  uint32_t ackedThrough_ = 0;
  bool inputUrgent_ = false;
  std::optional<Micros> repeatAt_, resendAt_;
  std::deque<double> inputRtts_;
  uint64_t inputsQueued_ = 0, inputsExpired_ = 0, inputsAcked_ = 0, inputDatagrams_ = 0;
  std::vector<Outcome> outcomes_;

  // feedback
  bool feedbackNow_ = false;
  std::deque<Bytes> transmitQueue_;
  std::optional<Micros> nackRepeatAt_;
  std::vector<wire::FeedbackSection> nackRepeatSections_;
  Micros audioReportAt_ = 0;
  struct ReportCount {
    Micros time;
    uint64_t received, missing;
  };
  std::deque<ReportCount> reportWindow_;
  uint64_t totalReceived_ = 0, totalMissing_ = 0;
};

}  // namespace kk_link_media::client
