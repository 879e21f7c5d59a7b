#pragma once

#include <algorithm>
#include <cmath>
#include <deque>
#include <optional>
#include <vector>

#include "link/media/server/ServerConfig.h"

namespace kk_link_media::video_tx {

struct SentBlock {
  std::vector<Bytes> shards;  // k data shards (zero-filled), then the parity shards
  struct Retransmission {
    bool done = false;
    Micros at = 0;
  };
  std::vector<Retransmission> retx;
  uint16_t k = 0, m = 0, shardSize = 0;
};

struct SentFrame {
  std::vector<SentBlock> blocks;
  Micros queuedAt = 0;
  uint32_t frame = 0;
  uint8_t flags = 0;  // key 0x04 or recovery 0x08
};

// The send side of one open video stream.
struct VideoStreamSender {
  VideoStreamSender(uint8_t id, const server::ServerConfig& c, double cap)
      : stream(id), config(c), fpsCap(cap), fecRatio(c.fec.base_ratio) {}

  uint8_t stream;
  uint32_t nextFrame = 1;
  server::ServerConfig config;  // the stream's copies of the frame, FEC and request settings
  double fpsCap;
  // When the last frame was taken: the gate's last "open" before it was queued, or its
  // queueing where the gate was not asked within a frame interval before.
  std::optional<Micros> lastFrameAt;
  std::optional<Micros> openedAt;  // the gate's last "open" since the last frame
  std::optional<Micros> lastRecoveryNeeded, lastNackRecoveryCheck, lastKeyframeNeeded;
  std::deque<SentFrame> sent;
  std::deque<uint32_t> recentlyLost;
  uint32_t deliveredThrough = 0;
  uint32_t lastRefresh = 0;
  double fecRatio;
  double frameSizeEstimate = 0;
  uint64_t retransmittedShards = 0;
  uint64_t lostFrames = 0;

  // The least time between two frames while the cap is below the top rate.
  Micros frame_interval() const {
    return Micros(std::round(std::max(config.frameIntervalFactor / fpsCap, 0.0) * 1e6));
  }

  void drop_old_frames(Micros now) {
    while (!sent.empty() && now > sent.front().queuedAt && now - sent.front().queuedAt > config.frameRetentionUs)
      sent.pop_front();
  }
};

}  // namespace kk_link_media::video_tx
