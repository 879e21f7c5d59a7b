#include "server/remote/media/LinkVideoStream.h"

#include "base/Log.h"
#include "platform/Platform.h"
#include "platform/virtual/VirtualDesktop.h"
#include "server/host/state/ScreenStateCore.h"
#include "server/host/state/ScreenStateTracker.h"
#include "server/video/encode/VideoEncoderBackends.h"
#include "support/FakeMediaSession.h"
#include "support/FakeVideoEncoderBackend.h"

#include <gtest/gtest.h>

#include <thread>

namespace kelo {
namespace {

// One link video stream of the virtual desktop, run on its own thread as the peer runs it,
// with the scripted encoder and a recording session.
struct LinkVideoStreamTest : ::testing::Test {
  std::shared_ptr<platform::VirtualDesktop> desktop = std::make_shared<platform::VirtualDesktop>();
  std::shared_ptr<testing::FakeVideoEncoderBackend> backend = std::make_shared<testing::FakeVideoEncoderBackend>();
  std::shared_ptr<FakeMediaSession> session = std::make_shared<FakeMediaSession>();
  std::shared_ptr<ScreenStateTracker> tracker = std::make_shared<ScreenStateTracker>();
  std::vector<Json> sent;  // under session->lock
  bool removed = false;    // under session->lock
  std::thread thread;

  void SetUp() override {
    Log::setSink([](std::string_view) {});
    platform::Platform::setCurrent(desktop);
    VideoEncoderBackends::setCurrent(backend);
    tracker->setInputs([] { return platformScreenStateInputs(nullptr); });
    tracker->start();
  }
  void TearDown() override {
    if (thread.joinable()) thread.join();
    tracker->stop();
    VideoEncoderBackends::setCurrent(nullptr);
    platform::Platform::setCurrent(nullptr);
    Log::setSink(nullptr);
  }

  std::shared_ptr<LinkVideoSink> start(const Json& message) {
    auto sink = std::make_shared<LinkVideoSink>(session, 1, std::nullopt);
    sink->setShapeCallback([this](const ClientCursorShape& shape) { post(LinkVideoStream::shapeMessage(1, shape)); });
    sink->setStatusCallback([this](const ScreenDisplayState& state, const std::optional<ConsoleState>& console) {
      post(LinkVideoStream::statusMessage(1, state, console));
    });
    auto stream = std::make_shared<LinkVideoStream>();
    stream->session = session;
    stream->sink = sink;
    stream->request = LinkVideoStream::requestFor(message, nullptr);
    stream->label = "video: link Test Phone stream 1";
    stream->send = [this](const Json& m) { post(m); };
    stream->removed = [this] {
      std::lock_guard guard(session->lock);
      removed = true;
    };
    thread = std::thread([stream] { stream->run(); });
    return sink;
  }
  void post(const Json& message) {
    std::lock_guard guard(session->lock);
    sent.push_back(message);
    session->changed.notify_all();
  }
  bool sentType(const std::string& t) {
    for (const auto& m : sent)
      if (m["t"] == t) return true;
    return false;
  }
  std::vector<std::string> types() {
    std::lock_guard guard(session->lock);
    std::vector<std::string> out;
    for (const auto& m : sent) out.push_back(m["t"]);
    return out;
  }
};

TEST_F(LinkVideoStreamTest, OpensTheDisplaySendsStatusShapesAndPicturesThenClosesForThePhone) {
  auto sink = start({{"t", "video.open"}, {"id", 1}, {"query", "fps=30&cursor=client&status=1"}});
  ASSERT_TRUE(session->waitUntil([&] { return session->frames.size() >= 2 && sentType("cursor.shape"); }));
  {
    std::lock_guard guard(session->lock);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0], Json({{"t", "video.opened"}, {"id", 1}, {"codec", "h264"}, {"width", 1280}, {"height", 720},
                             {"headers", {{"X-Display", "1"}, {"X-Stream-Codec", "h264"}}}}));
    EXPECT_EQ(sent[1]["t"], "video.status");
    EXPECT_EQ(sent[1]["json"]["phase"], "ready");
    EXPECT_TRUE(sent[1]["json"]["console"].is_null());
    EXPECT_EQ(session->calls.front(), "openVideo 1");
    EXPECT_EQ(session->frames[0].meta.kind, kk_link_ffi::FrameKind::key);
    EXPECT_FALSE(session->cursors.empty());
  }
  for (const auto& m : sent) {
    if (m["t"] != "cursor.shape") continue;
    EXPECT_EQ(m["shapeId"], m["shape"]["id"]);
    EXPECT_TRUE(m["shape"]["png"].is_string());
  }
  sink->close("closed by the phone");
  ASSERT_TRUE(session->waitUntil([&] { return sentType("video.closed"); }));
  thread.join();
  std::lock_guard guard(session->lock);
  EXPECT_TRUE(removed);
  EXPECT_EQ(sent.back(), Json({{"t", "video.closed"}, {"id", 1}, {"reason", "closed by the phone"}}));
  EXPECT_EQ(session->calls.back(), "closeVideo 1");
}

TEST_F(LinkVideoStreamTest, WithoutTheClientCursorNoShapeIsSent) {
  auto sink = start({{"t", "video.open"}, {"id", 1}});
  ASSERT_TRUE(session->waitUntil([&] { return session->frames.size() >= 1; }));
  session->close();
  ASSERT_TRUE(session->waitUntil([&] { return sentType("video.closed"); }));
  thread.join();
  std::lock_guard guard(session->lock);
  EXPECT_FALSE(sentType("cursor.shape"));
  EXPECT_FALSE(sentType("video.status"));
  EXPECT_TRUE(session->cursors.empty());
  EXPECT_EQ(sent.back()["reason"], "the session ended");
}

TEST_F(LinkVideoStreamTest, ASetUpFailureIsAnErrorThenAClose) {
  struct Case {
    const char* query;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"display=9", 404, "unknown display 9"},
      {"display=x", 400, "display must be an integer"},
      {"status=2", 400, "status must be 1"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard guard(session->lock);
      sent.clear();
      session->calls.clear();
    }
    start({{"t", "video.open"}, {"id", 1}, {"query", c.query}});
    thread.join();
    std::lock_guard guard(session->lock);
    EXPECT_EQ(sent, (std::vector<Json>{{{"t", "video.error"}, {"id", 1}, {"status", c.status}, {"message", c.message}},
                                       {{"t", "video.closed"}, {"id", 1}, {"reason", c.message}}}))
        << c.query;
    EXPECT_EQ(session->calls, std::vector<std::string>{"closeVideo 1"}) << c.query;
  }
}

TEST_F(LinkVideoStreamTest, AnUnavailableDisplaySendsItsStatusBeforeTheClose) {
  start({{"t", "video.open"}, {"id", 1}, {"query", "fps=30&status=1"}});
  ASSERT_TRUE(session->waitUntil([&] { return session->frames.size() >= 1; }));
  desktop->virtualPermissions().setScreenRecording(false);
  tracker->refresh();
  ASSERT_TRUE(session->waitUntil([&] { return sentType("video.closed"); }));
  thread.join();
  std::lock_guard guard(session->lock);
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[sent.size() - 2]["t"], "video.status");
  EXPECT_EQ(sent[sent.size() - 2]["json"]["phase"], "unavailable");
  EXPECT_EQ(sent.back()["reason"], "the display is unavailable");
}

TEST(LinkVideoStreamRequest, TheQueryBecomesTheRequestsItems) {
  auto request = LinkVideoStream::requestFor({{"query", "fps=30&cursor=client"}}, nullptr);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "/stream");
  EXPECT_EQ(request.query, (std::map<std::string, std::string>{{"fps", "30"}, {"cursor", "client"}}));
  EXPECT_TRUE(LinkVideoStream::requestFor({{"query", 5}}, nullptr).query.empty());
  EXPECT_TRUE(LinkVideoStream::requestFor(Json::object(), nullptr).query.empty());
}

}  // namespace
}  // namespace kelo
