#include "server/remote/media/LinkVideoStream.h"

#include "base/Log.h"
#include "base/system/PrivateFile.h"
#include "platform/Platform.h"
#include "platform/virtual/VirtualDesktop.h"
#include "server/host/state/ScreenStateCore.h"
#include "server/host/state/ScreenStateTracker.h"
#include "server/remote/trace/LinkTrace.h"
#include "server/video/encode/VideoEncoderBackends.h"
#include "support/FakeMediaSession.h"
#include "support/FakeVideoEncoderBackend.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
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

  std::shared_ptr<LinkVideoSink> start(const Json& message, std::shared_ptr<LinkTrace> trace = nullptr) {
    auto sink = std::make_shared<LinkVideoSink>(session, 1, std::nullopt);
    sink->setTrace(std::move(trace));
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

TEST_F(LinkVideoStreamTest, ATracedStreamWritesItsCaptureEncodeAndDropLines) {
  using Delivery = testing::FakeVideoEncoderBackend::Delivery;
  {
    std::lock_guard guard(backend->state().mutex);
    auto& steps = backend->state().steps;
    steps.push_back({0, Delivery::immediately, testing::FakeVideoEncoderBackend::keyUnit()});
    steps.push_back({0, Delivery::immediately, testing::FakeVideoEncoderBackend::droppedOutput()});
  }
  TempFolder home{"kelo-trace"};
  std::string path;
  {
    auto trace = LinkTrace::open((home.path / "traces").string(), "Test Phone", Json::object());
    ASSERT_TRUE(trace);
    path = trace->path();
    auto sink = start({{"t", "video.open"}, {"id", 1}, {"query", "fps=30"}}, trace);
    ASSERT_TRUE(session->waitUntil([&] { return session->frames.size() >= 2; }));
    sink->close("closed by the phone");
    thread.join();
  }
  std::map<std::string, std::vector<Json>> byKind;
  std::istringstream text(readFile(path));
  for (std::string line; std::getline(text, line);) {
    Json record = parseJson(line);
    byKind[record["t"]].push_back(record);
  }
  auto keys = [](const Json& record) {
    std::set<std::string> out;
    for (auto& [key, value] : record.items()) out.insert(key);
    return out;
  };
  ASSERT_FALSE(byKind["cap"].empty());
  for (const auto& cap : byKind["cap"]) {
    EXPECT_EQ(keys(cap), (std::set<std::string>{"t", "at", "st", "gated", "seq", "latMs"})) << cap.dump();
    EXPECT_TRUE(cap["st"].is_number_integer() && cap["gated"].is_boolean() && cap["seq"].is_number_integer());
  }
  // The stream's pictures were counted as the capture accepted them.
  EXPECT_TRUE(std::any_of(byKind["cap"].begin(), byKind["cap"].end(),
                          [](const Json& cap) { return cap["st"] == 0 && cap["seq"] == 1 && !cap["gated"]; }));

  ASSERT_EQ(byKind["drop"].size(), 1u);
  EXPECT_EQ(keys(byKind["drop"][0]), (std::set<std::string>{"t", "at", "seq", "encMs"}));

  ASSERT_GE(byKind["enc"].size(), 2u);
  const std::set<std::string> encoded = {"t",       "at",         "seq",         "frame",  "kind",     "want",
                                         "w",       "h",          "bytes",       "encMs",  "bitrate",  "sinceLastMs",
                                         "missed",  "cause",      "heldChecks",  "heldMs", "capSleepMs", "sendMs",
                                         "capWaitMs", "capToSentMs"};
  const Json& first = byKind["enc"][0];
  EXPECT_EQ(keys(first), encoded) << first.dump();
  EXPECT_EQ(first["kind"], "key");
  EXPECT_EQ(first["want"], "live");
  EXPECT_EQ(first["frame"], 1);
  EXPECT_EQ(first["w"], 1280);
  EXPECT_TRUE(first["sinceLastMs"].is_null());
  EXPECT_TRUE(byKind["enc"][1]["sinceLastMs"].is_number());
  std::lock_guard guard(session->lock);
  EXPECT_EQ(byKind["enc"][1]["frame"], session->frames[1].number);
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
