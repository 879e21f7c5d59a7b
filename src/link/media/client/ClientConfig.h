#pragma once

#include <optional>

#include "link/media/client/VideoSettings.h"

namespace kk_link_media::client {

// The media receiver's configuration; the member defaults are the client's.
struct ClientConfig {
  std::optional<Micros> nackRepeat = 10'000;
  video_rx::VideoSettings video;
  size_t inputQueueMax = 64;
  Micros inputRepeat = 5'000;
  Micros inputResendMin = 10'000;
  Micros inputExpiry = 2'000'000;
  uint64_t mtu = 1200;
  Micros feedbackInterval = 25'000;
  Micros feedbackIdle = 1'000'000;
  Micros audioReportInterval = 250'000;
};

}  // namespace kk_link_media::client
