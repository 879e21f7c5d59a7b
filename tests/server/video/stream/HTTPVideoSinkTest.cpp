#include "server/video/stream/HTTPVideoSink.h"

#include "support/CapturingTransport.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

TEST(HTTPVideoSink, PicturePartsInOneWriteWithTheirHeadersInOrder) {
  auto transport = std::make_shared<CapturingTransport>();
  Connection connection(transport);
  ManualClock clock(1, 1'700'000'000'500);
  HTTPVideoSink sink(connection, VideoCodec::hevc, clock);
  VideoAccessUnit unit{std::string("\0\0\0\1\x26\x01", 6), false, 640, 360, nullptr};

  auto sent = sink.sendPicture(unit, VideoPictureKind::refine, 1'700'000'000'123.6);
  ASSERT_TRUE(sent);
  const std::string part = "--frame\r\nContent-Type: video/hevc\r\nContent-Length: 6\r\nX-Frame-Width: 640\r\n"
                           "X-Frame-Height: 360\r\nX-Frame-Seq: 1\r\nX-Frame-Time: 1700000000124\r\n"
                           "X-Frame-Kind: refine\r\nX-Stream-Codec: hevc\r\n\r\n" +
                           unit.data + "\r\n";
  EXPECT_EQ(transport->written(), part);
  EXPECT_EQ(sent->seq, 1u);
  EXPECT_EQ(sent->bytes, static_cast<int64_t>(part.size()));
  EXPECT_EQ(transport->sendCalls(), 1u);

  // Without a publication time there is no time line; cursor parts always carry the clock's.
  ASSERT_TRUE(sink.sendPicture(unit, VideoPictureKind::key, std::nullopt));
  EXPECT_EQ(transport->written().find("X-Frame-Time", part.size()), std::string::npos);
  auto cursorBytes = sink.sendCursor(ClientCursor{0.5, 0.25, true, 0}, std::nullopt);
  ASSERT_TRUE(cursorBytes);
  std::string written = transport->written();
  auto cursorAt = written.rfind("--frame");
  std::string cursorPart = written.substr(cursorAt);
  EXPECT_EQ(cursorPart.find("Content-Type: application/vnd.kelo-desk.cursor+json\r\n"), 9u);
  EXPECT_NE(cursorPart.find("X-Frame-Seq: 3\r\nX-Frame-Time: 1700000000500\r\nX-Frame-Kind: cursor\r\n\r\n"),
            std::string::npos);
  EXPECT_EQ(cursorPart.find("X-Frame-Width"), std::string::npos);
  EXPECT_EQ(cursorPart.find("X-Stream-Codec"), std::string::npos);
  EXPECT_EQ(connection.partSeq, 3u);
}

TEST(HTTPVideoSink, FailedWritesReportNothingButStillCountTheSequence) {
  auto transport = std::make_shared<CapturingTransport>();
  Connection connection(transport);
  HTTPVideoSink sink(connection, VideoCodec::h264);
  transport->hangUp();
  EXPECT_FALSE(sink.sendPicture(VideoAccessUnit{"x", true, 2, 2, nullptr}, VideoPictureKind::key, std::nullopt));
  EXPECT_FALSE(sink.sendCursor(ClientCursor{}, std::nullopt));
  EXPECT_EQ(connection.partSeq, 2u);
  EXPECT_TRUE(sink.isClosed());
}

}  // namespace
}  // namespace kelo
