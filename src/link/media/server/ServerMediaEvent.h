#pragma once

#include <optional>
#include <variant>

#include "link/media/wire/InputDatagram.h"

namespace kk_link_media::server {

struct TargetBitrate {
  uint64_t targetBps = 0;
  uint64_t encoderBps = 0;
  bool operator==(const TargetBitrate&) const = default;
};
struct FrameDelivered {
  uint8_t stream = 0;
  uint32_t frame = 0;
  bool operator==(const FrameDelivered&) const = default;
};
struct RecoveryNeeded {
  uint8_t stream = 0;
  std::optional<uint32_t> lastDelivered;
  bool operator==(const RecoveryNeeded&) const = default;
};
struct KeyframeNeeded {
  uint8_t stream = 0;
  bool operator==(const KeyframeNeeded&) const = default;
};
struct InputReceived {
  wire::InputEvent event;
  bool operator==(const InputReceived&) const = default;
};

using ServerMediaEvent = std::variant<TargetBitrate, FrameDelivered, RecoveryNeeded, KeyframeNeeded, InputReceived>;

}  // namespace kk_link_media::server
