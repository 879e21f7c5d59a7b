#pragma once

#include <optional>

#include "link/media/wire/FrameMeta.h"

namespace kk_link_media::client {

// A delivered video frame on its way to the application.
struct VideoFrame {
  uint8_t stream = 0;
  uint32_t frame = 0;
  wire::FrameMeta meta;
  Bytes au;
  std::optional<Micros> firstArrivalUs;
  Micros deliveredAtUs = 0;
};

}  // namespace kk_link_media::client
