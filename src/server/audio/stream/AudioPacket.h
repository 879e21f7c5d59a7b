#pragma once

#include <cstdint>
#include <string>

namespace kelo {

// One 20 ms Opus packet (48 kHz, stereo) with the wall-clock time of its sound.
struct AudioPacket {
  int64_t index = 0;   // position in the capture's packet sequence, from 0
  int64_t timeMs = 0;  // milliseconds since 1970
  std::string data;
  bool silent = false;  // encoded from a block of zeros
  bool operator==(const AudioPacket&) const = default;
};

}  // namespace kelo
