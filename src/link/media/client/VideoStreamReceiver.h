#pragma once

#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "link/media/wire/Feedback.h"
#include "link/media/wire/FrameMeta.h"
#include "link/media/client/RxTrace.h"
#include "link/media/client/VideoFrame.h"
#include "link/media/wire/VideoHeader.h"
#include "link/media/client/VideoSettings.h"

namespace kk_link_media::video_rx {

enum class KeyframeState { none, wanted, requested };

// A sliding maximum over a time window: gaps decrease from front to back.
class SlidingMax {
 public:
  explicit SlidingMax(Micros window) : window_(window) {}
  void push(Micros now, Micros gap);
  Micros max() const { return q_.empty() ? 0 : q_.front().second; }

 private:
  Micros window_;
  std::deque<std::pair<Micros, Micros>> q_;
};

struct Block {
  uint16_t k = 0, m = 0, shardSize = 0;
  std::vector<std::optional<Bytes>> slots;
  std::optional<Bytes> joined;
  uint16_t received = 0;
  Micros lastArrival = 0;
  uint64_t nackedMask = 0;
  std::optional<Micros> gapAt;
  bool silentGap = false;
  std::optional<Micros> nackedAt;
  uint8_t nackCount = 0;
  bool endSeen = false;
  bool answerProbe = false;
  bool complete() const { return joined.has_value(); }
};

using NackKey = std::pair<uint8_t, uint16_t>;
struct NackEntry {
  uint8_t count = 0;
  Micros sent = 0;
};

struct Frame {
  std::optional<Micros> gapAt;
  bool silentGap = false;
  std::optional<Micros> nackedAt, firstArrival, lastArrival, completedAt;
  uint16_t shards = 0, fec = 0, retx = 0, nackItemCount = 0;
  std::vector<std::optional<Block>> blocks;
  std::optional<wire::FrameMeta> meta;
  std::optional<Bytes> au;
  Micros created = 0, deadline = 0, lastFresh = 0, blocksGrownAt = 0;
  std::map<NackKey, NackEntry> nackState;
  bool lastBlockKnown = false;
  uint8_t lastBlock = 0;
  bool placeholder = false;
  bool lossReported = false;
  bool tailProbe = false;
  uint8_t kindFlags = 0;

  bool complete() const { return au.has_value(); }
  bool refreshing() const { return (kindFlags & (wire::kFlagKey | wire::kFlagRecovery)) != 0; }
  bool can_complete(Micros now, Micros medianRtt, Micros nackWait, const VideoSettings& s) const;

 private:
  bool tail_rule(Micros now, NackKey key, Micros t0, bool room, Micros nackWait, const VideoSettings& s) const;
};

struct ReceiverCounters {
  uint64_t received = 0, redundant = 0, stale = 0, rejected = 0, fecRebuilt = 0, nackedShards = 0,
           retxReceived = 0, delivered = 0, lost = 0, skipped = 0, freezes = 0, freezeTimeUs = 0;
};

// The receive side of one video stream: shards into frames, frames decided in number order.
class VideoStreamReceiver {
 public:
  VideoStreamReceiver(uint8_t stream, const VideoSettings& settings, Micros latestRtt, Micros medianRtt);

  void intake(Micros now, const wire::VideoHeader& h, ByteView shard, std::vector<client::VideoFrame>& out);
  void advance(Micros now, std::vector<client::VideoFrame>& out);
  void refresh_quiet(Micros now);
  void note_answer(Micros answer);
  // The NACK items due now (the receiver's flush step).
  std::vector<wire::NackItem> collect_nacks(Micros now);
  // The earliest instant at which this stream needs a timeout, if any.
  std::optional<Micros> next_instant(Micros now) const;

  Micros completion_wait() const;
  Micros nack_wait() const;
  Micros margin() const;
  Micros quiet_period() const;

  uint8_t stream;
  VideoSettings settings;
  Micros latestRtt, medianRtt;
  double lossFloor = 0;
  uint32_t head = 1;
  uint32_t lastDelivered = 0;
  std::optional<Micros> lastDeliveryAt;
  uint32_t decodedThrough = 0;
  KeyframeState keyframeState = KeyframeState::wanted;
  bool keyframeRequestPending = false;
  bool reportDue = false;
  std::map<uint32_t, Frame> frames;
  std::deque<std::pair<uint32_t, Micros>> lostList;
  std::vector<wire::NackItem> nackItems;
  std::deque<Micros> deliveries;
  std::deque<Micros> answers;
  std::optional<Micros> answerMax;
  SlidingMax shortGapMax, longGapMax;
  double gapAverage = 1000.0;
  double reorderAverage = 0;
  ReceiverCounters counters;
  std::deque<stats::RxTrace> traces;
  uint64_t tracesDropped = 0;

 private:
  void take_head(Micros now, std::vector<client::VideoFrame>& out);
  void trace(Micros now, uint32_t number, const Frame* f, stats::RxFate fate);
  void declare_lost(Micros now, uint32_t number);
  void open_frame(Micros now, uint32_t number, Micros wait, bool placeholder);
  bool acceptable_recovery(const wire::FrameMeta& m) const;
};

}  // namespace kk_link_media::video_rx
