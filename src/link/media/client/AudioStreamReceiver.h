#pragma once

#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "link/media/wire/AudioDatagram.h"
#include "link/media/wire/AudioPacket.h"

namespace kk_link_media::audio {

// The receive side of one audio stream: primary packets and their redundant copies put back
// in order, gaps given up once three later packets wait.
class AudioStreamReceiver {
 public:
  explicit AudioStreamReceiver(uint8_t id) : stream(id) {}
  void intake(const wire::AudioDatagram& a, std::vector<client::AudioPacket>& out);
  // Primary packets missing from the recent window, in parts per thousand.
  uint16_t loss_permille() const;

  uint8_t stream;
  std::optional<std::pair<uint32_t, uint64_t>> last;
  Micros packetDuration = 20'000;
  std::optional<uint32_t> next;
  std::optional<uint32_t> highest;
  std::set<uint32_t> window;
  struct Pending {
    Bytes data;
    uint64_t timeUs;
    bool recovered;
  };
  std::map<uint32_t, Pending> pending;
  uint64_t handedOut = 0, recovered = 0, skipped = 0, late = 0;
};

}  // namespace kk_link_media::audio
