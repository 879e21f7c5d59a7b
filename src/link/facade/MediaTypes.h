#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "link/facade/Types.h"

namespace kk_link_ffi {

enum class Codec : uint8_t { h264, hevc };
enum class FrameKind : uint8_t { delta, key, refine, keepalive, recovery };
enum class InputKind : uint8_t { discrete, move };

struct FrameMeta {
  Codec codec = Codec::h264;
  FrameKind kind = FrameKind::delta;
  uint16_t width = 0;
  uint16_t height = 0;
  uint64_t captureUs = 0;
  uint32_t recoveryBase = 0;
  uint32_t auLen = 0;
  friend bool operator==(const FrameMeta&, const FrameMeta&) = default;
};

struct VideoFrame {
  uint8_t stream = 0;
  uint32_t frame = 0;
  FrameMeta meta;
  Bytes au;
  uint64_t firstArrivalUs = 0;
  uint64_t deliveredAtUs = 0;
};

struct AudioPacket {
  uint8_t stream = 0;
  uint32_t aseq = 0;
  uint64_t timeUs = 0;
  Bytes data;
  bool recovered = false;
  uint32_t gapBefore = 0;
};

struct InputEvent {
  uint32_t seq = 0;
  InputKind kind = InputKind::discrete;
  Bytes json;
};

struct TargetBitrateEvent {
  uint64_t targetBps = 0;
  uint64_t encoderBps = 0;
};
struct FrameDeliveredEvent {
  uint8_t stream = 0;
  uint32_t frame = 0;
};
struct RecoveryNeededEvent {
  uint8_t stream = 0;
  std::optional<uint32_t> lastDelivered;
};
struct KeyframeNeededEvent {
  uint8_t stream = 0;
};
struct InputReceivedEvent {
  InputEvent event;
};
using ServerMediaEvent =
    std::variant<TargetBitrateEvent, FrameDeliveredEvent, RecoveryNeededEvent, KeyframeNeededEvent, InputReceivedEvent>;

struct FrameEvent {
  VideoFrame frame;
};
struct AudioEvent {
  AudioPacket packet;
};
struct CursorEvent {
  uint8_t stream = 0;
  uint32_t cseq = 0;
  Bytes json;
};
struct InputAckedEvent {
  uint32_t through = 0;
};
struct InputFailedEvent {
  uint32_t seq = 0;
};
using ClientMediaEvent = std::variant<FrameEvent, AudioEvent, CursorEvent, InputAckedEvent, InputFailedEvent>;

struct SendGate {
  bool open = false;
  bool overQueue = false;
  bool overSpace = false;
  uint64_t ownQueued = 0;
  uint64_t transportQueued = 0;
  std::optional<uint64_t> transportSpace;
  uint64_t budget = 0;
  uint64_t limit = 0;
  uint64_t estimate = 0;
  uint64_t targetBps = 0;
  uint64_t pacingBps = 0;
  // When only the frame interval holds the gate shut: microseconds until it opens.
  std::optional<uint64_t> opensInUs;
};

struct MediaStats {
  std::optional<double> lossPct;
  std::optional<uint64_t> fecRecovered;
  std::optional<uint64_t> nackRecovered;
  std::optional<uint64_t> nackSent;
  std::optional<uint64_t> lostFrames;
  std::optional<uint64_t> skippedFrames;
  std::optional<uint64_t> freezeCount;
  std::optional<uint64_t> freezeMs;
  std::optional<double> rateTargetMbps;
  std::optional<double> rateSentMbps;
  std::optional<double> fps;
  std::optional<double> inputP50Ms;
  std::optional<double> inputP90Ms;
  std::optional<uint64_t> inputN;
  std::optional<double> audioLossPct;
  std::optional<uint32_t> audioRed;
  friend bool operator==(const MediaStats&, const MediaStats&) = default;
};

struct LinkStats {
  PathKind path = PathKind::none;
  Iface iface = Iface::other;
  std::optional<std::string> remote;
  double rttMinMs = 0;
  double rttP50Ms = 0;
  double rttP90Ms = 0;
  uint64_t bytesSent = 0;
  uint64_t bytesReceived = 0;
  uint64_t packetsLost = 0;
  uint64_t datagramsSent = 0;
  uint64_t datagramsReceived = 0;
  uint64_t datagramDrops = 0;
  MediaStats media;
  std::string line;
};

enum class RxFate : uint8_t { delivered, skipped, lost };

struct RxTrace {
  uint8_t stream = 0;
  uint32_t frame = 0;
  RxFate fate = RxFate::lost;
  std::optional<uint8_t> kind;
  uint32_t auBytes = 0;
  std::optional<uint64_t> captureUs;
  std::optional<uint64_t> firstArrivalUs;
  std::optional<uint64_t> lastArrivalUs;
  std::optional<uint64_t> completedUs;
  uint64_t decidedUs = 0;
  uint16_t shards = 0;
  uint16_t fec = 0;
  uint16_t retx = 0;
  uint16_t nackItems = 0;
};

struct TxTrace {
  uint8_t stream = 0;
  uint32_t frame = 0;
  uint8_t kind = 0;
  uint32_t auBytes = 0;
  uint32_t wireBytes = 0;
  uint16_t datagrams = 0;
  uint16_t parity = 0;
  uint64_t enqueuedUs = 0;
  uint32_t queuedAhead = 0;
  std::optional<uint64_t> firstOutUs;
  std::optional<uint64_t> lastOutUs;
  uint16_t retransmits = 0;
  std::optional<uint64_t> deliveredUs;
  bool lost = false;
  uint64_t targetBps = 0;
  uint64_t pacingBps = 0;
  float fecRatio = 0;
  std::optional<uint64_t> queueDelayUs;
  std::optional<uint64_t> rttUs;
};

struct ProbeServerReport {
  double targetMbps = 0;
  double maxTargetMbps = 0;
  double encoderMbps = 0;
  double fpsCap = 0;
  std::optional<double> sentMbps;
  uint64_t frames = 0;
  uint64_t bytes = 0;
  uint64_t rateCuts = 0;
  uint64_t rateLossCuts = 0;
  uint64_t retransmits = 0;
  std::optional<double> jitterMs;
  std::string reason;
};

struct ProbeReport {
  Transport transport = Transport::quic;
  PathKind path = PathKind::none;
  Iface iface = Iface::other;
  uint64_t durationMs = 0;
  std::optional<double> rttIdleMs;
  std::optional<double> rttP50Ms;
  std::optional<double> rttP90Ms;
  uint64_t frames = 0;
  std::optional<double> receivedMbps;
  std::optional<double> peakMbps;
  std::optional<double> finalMbps;
  std::optional<double> finalFps;
  std::optional<double> lossPct;
  uint64_t fecRecovered = 0;
  uint64_t nackRecovered = 0;
  uint64_t lostFrames = 0;
  uint64_t skippedFrames = 0;
  uint64_t freezes = 0;
  uint64_t freezeMs = 0;
  std::optional<ProbeServerReport> server;
  std::string json;  // compact, members in the order above
};

}  // namespace kk_link_ffi
