#pragma once

#include "base/text/Json.h"
#include "server/video/cursor/ClientCursor.h"
#include "server/video/encode/VideoAccessUnit.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace kelo {

enum class VideoPictureKind { key, delta, refine, keepalive };

// "key", "delta", "refine" or "keepalive".
const char* videoPictureKindName(VideoPictureKind kind);

struct VideoSinkSent {
  uint64_t seq = 0;  // sequence number of the written part
  int64_t bytes = 0;
};

// Where the stream loop writes: multipart parts on an HTTP connection, or link frames.
class VideoStreamSink {
 public:
  virtual ~VideoStreamSink() = default;
  // None when the write failed; the stream then ends.
  virtual std::optional<VideoSinkSent> sendPicture(const VideoAccessUnit& unit, VideoPictureKind kind,
                                                   std::optional<double> publishedAt) = 0;
  // The byte count written, none when the write failed.
  virtual std::optional<int64_t> sendCursor(const ClientCursor& cursor,
                                            const std::optional<ClientCursorShape>& newShape) = 0;
  // True when the stream must end; may do work between parts.
  virtual bool isClosed() = 0;
};

// Offered by a sink that paces itself (the link's video sink); such a stream has no flow.
class VideoStreamPacing {
 public:
  virtual ~VideoStreamPacing() = default;
  // A bitrate (bit/s) the peer asked for since the last call; taken and cleared.
  virtual std::optional<int> takePendingBitrate() = 0;
  // The peer needs a recovery picture now.
  virtual bool wantsRefresh(double at) = 0;
  // Whether a picture may be written now; a refusal keeps its reason for takeClosedGate.
  virtual bool mayWrite() = 0;
  // After a refusal: seconds until the gate opens by itself, when only time holds it shut
  // (none: it opens when something else drains).
  virtual std::optional<double> opensIn() { return std::nullopt; }
  virtual std::optional<Json> takeClosedGate() = 0;
  virtual std::pair<bool, VideoEncodeOptions> encodeOptions(double at) = 0;
  // Extra text for the statistics line; the sink restarts its counts.
  virtual std::optional<std::string> statsTail() = 0;
};

}  // namespace kelo
