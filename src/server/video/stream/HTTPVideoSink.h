#pragma once

#include "base/async/Clock.h"
#include "server/host/http/Connection.h"
#include "server/video/encode/VideoCodec.h"
#include "server/video/stream/VideoStreamSink.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kelo {

// Writes a stream loop's pictures and cursor states as multipart parts on one connection.
class HTTPVideoSink final : public VideoStreamSink {
 public:
  HTTPVideoSink(Connection& conn, VideoCodec codec, Clock& clock = Clock::real())
      : conn(conn), codec(codec), clock_(clock) {}

  std::optional<VideoSinkSent> sendPicture(const VideoAccessUnit& unit, VideoPictureKind kind,
                                           std::optional<double> publishedAt) override;
  std::optional<int64_t> sendCursor(const ClientCursor& cursor, const std::optional<ClientCursorShape>& newShape) override;
  bool isClosed() override { return conn.peerClosed(); }

  Connection& conn;
  const VideoCodec codec;

 private:
  Clock& clock_;
};

namespace Router {

// One part: boundary line, headers in their fixed order, blank line, body, CR LF. `time` is
// the X-Frame-Time in ms since 1970 (none: no such line).
std::string streamPart(std::string_view contentType, std::string_view body, std::optional<std::pair<int, int>> size,
                       uint64_t seq, std::optional<double> time, std::string_view kind,
                       std::optional<std::string_view> codec, std::string_view boundary);

}  // namespace Router

}  // namespace kelo
