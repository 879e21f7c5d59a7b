#pragma once

#include <variant>
#include <vector>

#include "link/media/wire/WireError.h"

namespace kk_link_media::wire {

inline constexpr uint16_t kNotReceived = 0xFFFF;
inline constexpr uint16_t kNackWholeBlock = 0xFFFF;
inline constexpr uint16_t kNackBlockAndLater = 0xFFFE;

struct TransportReport {
  uint32_t baseTseq = 0;
  uint32_t refUs = 0;
  std::vector<uint16_t> arrivals;  // units of 250 µs after refUs; 0xFFFF = not received
  bool operator==(const TransportReport&) const = default;
};

struct NackItem {
  uint32_t frame = 0;
  uint8_t block = 0;
  uint16_t shard = 0;
  bool operator==(const NackItem&) const = default;
};

struct Nack {
  uint8_t stream = 0;
  std::vector<NackItem> items;
  bool operator==(const Nack&) const = default;
};

struct FrameReport {
  uint8_t stream = 0;
  uint32_t deliveredThrough = 0;
  std::vector<uint32_t> lost;
  bool keyframeRequest = false;
  bool operator==(const FrameReport&) const = default;
};

struct InputAck {
  uint32_t through = 0;
  bool operator==(const InputAck&) const = default;
};

struct AudioReport {
  uint8_t stream = 0;
  uint16_t lossPermille = 0;
  bool operator==(const AudioReport&) const = default;
};

using FeedbackSection = std::variant<TransportReport, Nack, FrameReport, InputAck, AudioReport>;

// Wire size of one section: kind, 2-byte length and body.
size_t section_size(const FeedbackSection& section);

Parsed<std::vector<FeedbackSection>> parse_feedback(ByteView datagram);
// At most the first 255 sections are written.
Bytes encode_feedback(const std::vector<FeedbackSection>& sections);

}  // namespace kk_link_media::wire
