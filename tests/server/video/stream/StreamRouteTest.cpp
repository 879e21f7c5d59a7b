#include "base/Log.h"
#include "platform/Platform.h"
#include "platform/virtual/VirtualDesktop.h"
#include "server/host/http/HTTPServer.h"
#include "server/host/routes/Router.h"
#include "server/host/state/ScreenStateCore.h"
#include "server/host/state/ScreenStateTracker.h"
#include "server/video/capture/ExternalDisplays.h"
#include "server/video/encode/VideoEncoderBackends.h"
#include "support/FakeVideoEncoderBackend.h"
#include "../AccessUnitDecoder.h"
#include "support/MultipartReader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelo {
namespace {

using testing::FakeVideoEncoderBackend;
using testing::MultipartReader;

constexpr uint32_t externalID = 1000;

platform::BGRAPicture synthetic(int width, int height, uint8_t shade) {
  auto picture = platform::BGRAPicture::make(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = picture.row(y) + x * 4;
      p[0] = static_cast<uint8_t>(x + shade);
      p[1] = static_cast<uint8_t>(y);
      p[2] = shade;
      p[3] = 255;
    }
  }
  return picture;
}

// The service's routes on a real Unix socket, over the virtual desktop and the scripted
// encoder backend.
class StreamRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kelo-stream-XXXXXX";
    folder = ::mkdtemp(pattern);
    socketPath = folder + "/k.sock";
    platform::Platform::setCurrent(desktop);
    VideoEncoderBackends::setCurrent(backend);
    Log::setSink([this](std::string_view line) {
      std::lock_guard guard(linesLock);
      lines.emplace_back(line);
    });
    server = std::make_unique<HTTPServer>(socketPath, Router::handle);
    server->start();
  }
  void TearDown() override {
    ExternalDisplays::shared().remove(externalID);
    server->stop();
    server.reset();
    VideoEncoderBackends::setCurrent(nullptr);
    platform::Platform::setCurrent(nullptr);
    Log::setSink({});
    std::filesystem::remove_all(folder);
  }

  std::shared_ptr<ExternalDisplay> addExternal() {
    auto display = std::make_shared<ExternalDisplay>(externalID, "Feed", "virtual", 2.0);
    EXPECT_TRUE(ExternalDisplays::shared().add(display));
    return display;
  }

  std::pair<int, Json> call(const std::string& method, const std::string& target, const std::string& body = "") {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    auto [status, reply] = MultipartReader::exchange(socketPath, request);
    return {status, parseJson(reply)};
  }

  bool logged(const std::string& text) {
    std::lock_guard guard(linesLock);
    for (const auto& line : lines) {
      if (line == text) return true;
    }
    return false;
  }

  std::string folder;
  std::string socketPath;
  std::shared_ptr<platform::VirtualDesktop> desktop = std::make_shared<platform::VirtualDesktop>();
  std::shared_ptr<FakeVideoEncoderBackend> backend = std::make_shared<FakeVideoEncoderBackend>();
  std::unique_ptr<HTTPServer> server;
  std::mutex linesLock;
  std::vector<std::string> lines;
};

TEST_F(StreamRouteTest, ExternalDisplayStreamCarriesStatusThenPicturesAndTakesAcks) {
  auto display = addExternal();
  display->publish(synthetic(640, 360, 10));

  MultipartReader reader(socketPath);
  reader.get("/stream?display=1000&fps=30&stream=testabcd01&status=1&maxWidth=320");
  auto head = reader.readHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers["Content-Type"], "application/vnd.kelo-desk.stream; boundary=frame");
  EXPECT_EQ(head->headers["X-Display"], "1000");
  EXPECT_EQ(head->headers["X-Stream-Codec"], "h264");
  EXPECT_EQ(head->headers["X-Stream-Id"], "testabcd01");

  auto status = reader.next();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->header("Content-Type"), "application/vnd.kelo-desk.status+json");
  EXPECT_EQ(status->header("X-Frame-Seq"), "1");
  EXPECT_EQ(status->header("X-Frame-Kind"), "status");
  EXPECT_EQ(status->header("X-Frame-Width"), "");
  auto state = parseJson(status->body);
  EXPECT_EQ(state["display"], externalID);
  EXPECT_EQ(state["phase"], "ready");
  EXPECT_FALSE(state.contains("main"));
  EXPECT_TRUE(state["console"].is_null());

  auto picture = reader.next();
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->header("Content-Type"), "video/h264");
  EXPECT_EQ(picture->header("X-Frame-Seq"), "2");
  EXPECT_EQ(picture->header("X-Frame-Kind"), "key");
  EXPECT_EQ(picture->header("X-Frame-Width"), "320");
  EXPECT_EQ(picture->header("X-Frame-Height"), "180");
  EXPECT_EQ(picture->header("X-Stream-Codec"), "h264");
  EXPECT_FALSE(picture->header("X-Frame-Time").empty());
  EXPECT_EQ(picture->body.substr(0, 4), std::string("\0\0\0\1", 4));

  auto [ackStatus, ack] = call("POST", "/stream/ack", R"({"stream":"testabcd01","seq":2,"keyframe":null})");
  EXPECT_EQ(ackStatus, 200);
  EXPECT_EQ(ack["ok"], true);
  EXPECT_TRUE(ack.contains("net"));

  // A new picture goes out as a new part; removing the display ends the stream.
  display->publish(synthetic(640, 360, 90));
  bool sawSecond = false;
  for (int i = 0; i < 50 && !sawSecond; ++i) {
    auto part = reader.next();
    ASSERT_TRUE(part);
    sawSecond = part->header("X-Frame-Seq") != "" && std::stoi(part->header("X-Frame-Seq")) > 2;
  }
  EXPECT_TRUE(sawSecond);
  ExternalDisplays::shared().remove(externalID);
  while (reader.next()) {
  }
  EXPECT_EQ(call("POST", "/stream/ack", R"({"stream":"testabcd01","seq":3})").first, 404);
}

TEST_F(StreamRouteTest, AckRefusals) {
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"[1]", 400, "body must be a JSON object"},
      {"not json", 400, "body must be a JSON object"},
      {R"({"seq":1})", 400, "stream must be a stream id"},
      {R"({"stream":"short","seq":1})", 400, "stream must be a stream id"},
      {R"({"stream":"testabcd01"})", 400, "seq must be a non-negative integer"},
      {R"({"stream":"testabcd01","seq":5.5})", 400, "seq must be a non-negative integer"},
      {R"({"stream":"testabcd01","seq":-1})", 400, "seq must be a non-negative integer"},
      {R"({"stream":"testabcd01","seq":true})", 400, "seq must be a non-negative integer"},
      {R"({"stream":"testabcd01","seq":9000000000000000000})", 400, "seq must be a non-negative integer"},
      {R"({"stream":"testabcd01","seq":1,"keyframe":"yes"})", 400, "keyframe must be a boolean"},
      {R"({"stream":"testabcd01","seq":1,"keyframe":null})", 404, "no open stream testabcd01"},
      {R"({"stream":"testabcd01","seq":1.0})", 404, "no open stream testabcd01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto [status, reply] = call("POST", "/stream/ack", c.body);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(reply["error"], c.message);
  }
}

TEST_F(StreamRouteTest, BadStreamQueriesAreRefusedBeforeTheHead) {
  struct Case {
    std::string query;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"stream=short", "stream must be 8\u201364 characters of A-Z a-z 0-9 _ -"},
      {"ack=2", "ack must be 1"},
      {"cursor=server", "cursor must be client"},
      {"maxKbps=99", "maxKbps must be an integer 100\u2026100000"},
      {"maxKbps=abc", "maxKbps must be an integer 100\u2026100000"},
      {"status=yes", "status must be 1"},
      {"stream=short&ack=2", "stream must be 8\u201364 characters of A-Z a-z 0-9 _ -"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto [status, reply] = call("GET", "/stream?" + c.query);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(reply["error"], c.message);
  }
}

TEST_F(StreamRouteTest, ExternalDisplayWithoutPictureAnswers503) {
  addExternal();
  auto [status, reply] = call("GET", "/stream?display=1000");
  EXPECT_EQ(status, 503);
  EXPECT_EQ(reply["error"], "display 1000 has no picture yet");
  auto [frameStatus, frameReply] = call("GET", "/frame?display=1000");
  EXPECT_EQ(frameStatus, 503);
  EXPECT_EQ(frameReply["error"], "display 1000 has no picture yet");
}

// GET /stream of the virtual desktop's display with status and cursor parts, ended either by
// the display becoming unavailable (a status part says why) or by the capture ending.
class CaptureStreamTest : public StreamRouteTest {
 protected:
  void SetUp() override {
    StreamRouteTest::SetUp();
    tracker->setInputs([] { return platformScreenStateInputs(nullptr); });
    tracker->start();
  }
  void TearDown() override {
    tracker->stop();
    StreamRouteTest::TearDown();
  }

  // Opens the stream and reads up to the first picture; the parts read so far are returned.
  std::vector<MultipartReader::Part> open(MultipartReader& reader, const std::string& query) {
    reader.get("/stream?" + query);
    auto head = reader.readHead();
    EXPECT_TRUE(head);
    if (!head) return {};
    EXPECT_EQ(head->status, 200);
    std::vector<MultipartReader::Part> parts;
    while (auto part = reader.next()) {
      parts.push_back(*part);
      if (part->header("Content-Type") == "video/h264") break;
    }
    return parts;
  }

  std::shared_ptr<ScreenStateTracker> tracker = std::make_shared<ScreenStateTracker>();
};

TEST_F(CaptureStreamTest, UnavailableDisplaySendsAStatusPartAndEnds) {
  MultipartReader reader(socketPath);
  auto parts = open(reader, "fps=30&stream=testabcd01&status=1&cursor=client");
  ASSERT_GE(parts.size(), 3u);
  EXPECT_EQ(parts[0].header("X-Frame-Kind"), "status");
  EXPECT_EQ(parts[0].header("X-Frame-Seq"), "1");
  auto first = parseJson(parts[0].body);
  EXPECT_EQ(first["phase"], "ready");
  EXPECT_EQ(first["main"], true);
  EXPECT_TRUE(first["console"].is_null());  // no console watcher runs here
  bool sawCursor = false;
  for (size_t i = 1; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i].header("X-Frame-Seq"), std::to_string(i + 1));
    if (parts[i].header("X-Frame-Kind") == "cursor") {
      sawCursor = true;
      EXPECT_EQ(parts[i].header("Content-Type"), "application/vnd.kelo-desk.cursor+json");
      EXPECT_FALSE(parts[i].header("X-Frame-Time").empty());
      EXPECT_TRUE(parseJson(parts[i].body).is_object());
    }
  }
  EXPECT_TRUE(sawCursor);
  EXPECT_EQ(parts.back().header("X-Frame-Kind"), "key");
  EXPECT_EQ(parts.back().header("X-Frame-Width"), "1280");

  desktop->virtualPermissions().setScreenRecording(false);
  tracker->refresh();
  std::optional<MultipartReader::Part> last;
  while (auto part = reader.next()) last = part;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->header("X-Frame-Kind"), "status");
  auto state = parseJson(last->body);
  EXPECT_EQ(state["phase"], "unavailable");
  EXPECT_EQ(state["reason"], "no-permission");
  EXPECT_TRUE(logged("stream of display 1: no-permission; ending it (status part sent)"));
}

TEST_F(CaptureStreamTest, CaptureEndingEndsTheStreamWithoutAStatusPart) {
  MultipartReader reader(socketPath);
  auto parts = open(reader, "fps=30&status=1");
  ASSERT_GE(parts.size(), 2u);
  desktop->virtualCapture().endStreams("the display is gone");
  std::optional<MultipartReader::Part> last;
  while (auto part = reader.next()) last = part;
  if (last) {
    EXPECT_NE(last->header("X-Frame-Kind"), "status");
  }
}

// The real software encoder end to end: a synthetic picture source published in-process, the
// stream read off the socket and every picture part decoded as a client would.
TEST_F(StreamRouteTest, ExternalDisplayStreamDecodesWithTheSoftwareEncoder) {
  VideoEncoderBackends::setCurrent(nullptr);
  for (auto codec : {VideoCodec::h264, VideoCodec::hevc}) {
    SCOPED_TRACE(rawValue(codec));
    auto display = addExternal();
    display->publish(synthetic(1280, 720, 30));
    MultipartReader reader(socketPath);
    reader.get("/stream?display=1000&fps=30&maxWidth=640&codecs=" + rawValue(codec));
    auto head = reader.readHead();
    ASSERT_TRUE(head);
    ASSERT_EQ(head->status, 200);
    EXPECT_EQ(head->headers["X-Stream-Codec"], rawValue(codec));
    testing::AccessUnitDecoder decoder(codec);
    int decoded = 0;
    std::vector<std::string> kinds;
    for (int shade = 31; decoded < 6; ++shade) {
      auto part = reader.next();
      ASSERT_TRUE(part);
      ASSERT_EQ(part->header("Content-Type"), "video/" + rawValue(codec));
      kinds.push_back(part->header("X-Frame-Kind"));
      auto picture = decoder.decode(part->body);
      ASSERT_TRUE(picture) << "part " << part->header("X-Frame-Seq");
      EXPECT_EQ(picture->width, 640);
      EXPECT_EQ(picture->height, 360);
      EXPECT_EQ(part->header("X-Frame-Width"), "640");
      decoded += 1;
      display->publish(synthetic(1280, 720, static_cast<uint8_t>(shade)));
    }
    EXPECT_EQ(kinds.front(), "key");
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "delta"), kinds.end());
    ExternalDisplays::shared().remove(externalID);
    while (reader.next()) {
    }
  }
}

}  // namespace
}  // namespace kelo
