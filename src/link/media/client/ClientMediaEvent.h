#pragma once

#include <variant>

#include "link/media/wire/AudioPacket.h"
#include "link/media/client/VideoFrame.h"

namespace kk_link_media::client {

struct CursorUpdate {
  uint8_t stream = 0;
  uint32_t cseq = 0;
  Bytes json;
  bool operator==(const CursorUpdate&) const = default;
};
struct InputAcked {
  uint32_t through = 0;
  bool operator==(const InputAcked&) const = default;
};
struct InputFailed {
  uint32_t seq = 0;
  bool operator==(const InputFailed&) const = default;
};

using ClientMediaEvent = std::variant<VideoFrame, AudioPacket, CursorUpdate, InputAcked, InputFailed>;

enum class InputError { Overflow, TooLarge };
inline const char* to_string(InputError e) { return e == InputError::Overflow ? "Overflow" : "TooLarge"; }

}  // namespace kk_link_media::client
