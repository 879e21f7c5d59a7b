#pragma once

#include <cstdint>

// The header byte shared by every datagram of a session: the channel in the high nibble and
// the value 1 in the low nibble. The link core's application datagrams use the same rule, so
// it lives here, below both.
namespace kk_link_media::datagram {

inline constexpr uint8_t kVideoChannel = 1;
inline constexpr uint8_t kAudioChannel = 2;
inline constexpr uint8_t kInputChannel = 3;
inline constexpr uint8_t kFeedbackChannel = 4;
inline constexpr uint8_t kCursorChannel = 5;

constexpr uint8_t header_byte(uint8_t channel) { return uint8_t((channel << 4) | 1); }
constexpr uint8_t channel_of(uint8_t header) { return uint8_t(header >> 4); }
constexpr bool has_marker(uint8_t header) { return (header & 0x0F) == 1; }
// Channels 1 to 5 carry the media engine's datagrams.
constexpr bool is_media_header(uint8_t header) {
  return has_marker(header) && channel_of(header) >= kVideoChannel && channel_of(header) <= kCursorChannel;
}

}  // namespace kk_link_media::datagram
