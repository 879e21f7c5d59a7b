#include "server/video/stream/HTTPVideoSink.h"

#include "server/video/stream/StreamCursorPart.h"

#include <cmath>

namespace kelo {

std::string Router::streamPart(std::string_view contentType, std::string_view body,
                               std::optional<std::pair<int, int>> size, uint64_t seq, std::optional<double> time,
                               std::string_view kind, std::optional<std::string_view> codec,
                               std::string_view boundary) {
  std::string part;
  part.reserve(body.size() + 256);
  part.append("--").append(boundary).append("\r\n");
  part.append("Content-Type: ").append(contentType).append("\r\n");
  part.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  if (size) {
    part.append("X-Frame-Width: ").append(std::to_string(size->first)).append("\r\n");
    part.append("X-Frame-Height: ").append(std::to_string(size->second)).append("\r\n");
  }
  part.append("X-Frame-Seq: ").append(std::to_string(seq)).append("\r\n");
  if (time) part.append("X-Frame-Time: ").append(std::to_string(std::llround(*time))).append("\r\n");
  part.append("X-Frame-Kind: ").append(kind).append("\r\n");
  if (codec) part.append("X-Stream-Codec: ").append(*codec).append("\r\n");
  part.append("\r\n").append(body).append("\r\n");
  return part;
}

std::optional<VideoSinkSent> HTTPVideoSink::sendPicture(const VideoAccessUnit& unit, VideoPictureKind kind,
                                                        std::optional<double> publishedAt) {
  uint64_t seq = ++conn.partSeq;
  const std::string name = rawValue(codec);
  auto part = Router::streamPart(contentType(codec), unit.data, std::pair{unit.width, unit.height}, seq, publishedAt,
                                 videoPictureKindName(kind), name, conn.wire.boundary);
  if (!conn.send(part)) return std::nullopt;
  return VideoSinkSent{seq, static_cast<int64_t>(part.size())};
}

std::optional<int64_t> HTTPVideoSink::sendCursor(const ClientCursor& cursor,
                                                 const std::optional<ClientCursorShape>& newShape) {
  auto body = StreamCursorPart::body(cursor, newShape);
  uint64_t seq = ++conn.partSeq;
  auto part = Router::streamPart(conn.wire.cursor, body, std::nullopt, seq, static_cast<double>(clock_.wallMillis()),
                                 "cursor", std::nullopt, conn.wire.boundary);
  if (!conn.send(part)) return std::nullopt;
  return static_cast<int64_t>(body.size());
}

}  // namespace kelo
