#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace kelo {

// The datagram channels of a link session; a datagram's header byte is the channel shifted
// left by four plus one.
enum class LinkChannel : uint8_t { video = 1, audio = 2, input = 3, feedback = 4, cursor = 5 };

inline constexpr std::array<LinkChannel, 5> allLinkChannels{LinkChannel::video, LinkChannel::audio,
                                                            LinkChannel::input, LinkChannel::feedback,
                                                            LinkChannel::cursor};

constexpr std::optional<LinkChannel> linkChannel(uint8_t raw) {
  if (raw < 1 || raw > 5) return std::nullopt;
  return static_cast<LinkChannel>(raw);
}

constexpr uint8_t raw(LinkChannel channel) { return static_cast<uint8_t>(channel); }

// The code a session is closed with; the facade names it (closeCodeName).
enum class LinkCloseCode : uint64_t {
  normal = 0,
  unauthorized = 1,
  rateLimited = 2,
  busy = 3,
  protocol = 4,
  shuttingDown = 5,
  replaced = 6,
};

constexpr std::optional<LinkCloseCode> linkCloseCode(uint64_t raw) {
  if (raw > 6) return std::nullopt;
  return static_cast<LinkCloseCode>(raw);
}

constexpr uint64_t raw(LinkCloseCode code) { return static_cast<uint64_t>(code); }

}  // namespace kelo
