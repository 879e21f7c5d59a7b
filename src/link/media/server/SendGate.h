#pragma once

#include <optional>

#include "link/media/wire/Bytes.h"

namespace kk_link_media::server {

// Whether a video stream may take a new frame now, and why not.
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
  double fpsCap = 0;
  bool tooSoon = false;
  // When the frame interval alone holds the gate shut: how long until it has passed, so that
  // a caller can come back then rather than poll.
  std::optional<Micros> opensIn;
};

}  // namespace kk_link_media::server
