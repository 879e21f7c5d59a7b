#include "base/Log.h"
#include "platform/Platform.h"
#include "platform/virtual/VirtualDesktop.h"
#include "server/accounts/RemoteControl.h"
#include "server/accounts/RemoteIdentity.h"
#include "server/remote/LinkPeer.h"
#include "server/remote/LinkServer.h"
#include "server/input/PointerHolds.h"
#include "server/video/encode/VideoEncoderBackends.h"
#include "support/FakeVideoEncoderBackend.h"
#include "support/TempFolder.h"
#include "base/system/PrivateFile.h"
#include "support/StopAndWait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace kelo {
namespace {

using namespace kk_link_ffi;

// A paired phone's session with the real listener on loopback, over the virtual desktop and
// the scripted encoder; audio comes from a queue the test fills.
struct LinkPeerMediaTest : ::testing::Test {
  TempFolder folder;
  ManualClock clock;
  RemoteDevices devices{(folder.path / "devices.json").string(), clock};
  RemoteIdentity identity = RemoteIdentity::loadOrCreate(folder.path.string());
  std::shared_ptr<platform::VirtualDesktop> desktop = std::make_shared<platform::VirtualDesktop>();
  std::shared_ptr<testing::FakeVideoEncoderBackend> backend = std::make_shared<testing::FakeVideoEncoderBackend>();
  std::shared_ptr<AudioCapture::Client> audioClient = std::make_shared<AudioCapture::Client>();
  bool audioOn = true;
  std::mutex audioLock;
  std::condition_variable audioLeft;
  int unsubscribed = 0;  // under audioLock
  int subscribed = 0;    // under audioLock
  std::shared_ptr<LinkServer> server;
  std::shared_ptr<LinkEndpoint> phone;
  std::shared_ptr<LinkSession> session;
  std::optional<std::string> traceDirectory;

  void SetUp() override {
    Log::setSink([](std::string_view) {});
    platform::Platform::setCurrent(desktop);
    VideoEncoderBackends::setCurrent(backend);
    LinkAudioSource source;
    source.enabled = [this] { return audioOn; };
    source.subscribe = [this] {
      std::lock_guard guard(audioLock);
      ++subscribed;
      return audioClient;
    };
    source.unsubscribe = [this](const std::shared_ptr<AudioCapture::Client>&) {
      std::lock_guard guard(audioLock);
      ++unsubscribed;
      audioLeft.notify_all();
    };
    LinkPeer::setAudioSource(source);
    LinkOptions options;
    options.port = 0;
    options.rtc = false;
    options.bindAddresses = {"127.0.0.1"};
    options.traceDirectory = traceDirectory;
    server = std::make_shared<LinkServer>(options, LinkServer::Mode{&devices, nullptr},
                                          LinkServerIdentity{"server-1", "Test Mac", identity.signingKey},
                                          folder.path.string(), clock);
    server->start();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::optional<Json> status;
    while (std::chrono::steady_clock::now() < until) {
      status = server->statusJSON();
      if (status && status->value("port", 0) != 0) break;
      std::this_thread::yield();
    }
    ASSERT_TRUE(status && status->value("port", 0) != 0);
    EndpointConfig c;
    c.role = Role::client;
    c.secretKey = generateLinkKey();
    c.bindIps = {"127.0.0.1"};
    phone = bindEndpoint(c);
    DialTarget target{(*status)["id"], {}, {"127.0.0.1:" + std::to_string((*status)["port"].get<int>())}};
    auto code = devices.startPairing().code;
    session = phone->dial(target, Hello{"pair " + code, {"phone-test-01", "Test Phone"}, {"t", "1"}, {}}, 5000);
  }
  void TearDown() override {
    if (server) {
      EXPECT_TRUE(testing::stopAndWait(*server));
    }
    if (phone) phone->close();
    {
      // A stream's thread lets go of its subscription after the session ends: the source's
      // callbacks use this fixture.
      std::unique_lock guard(audioLock);
      audioLeft.wait_for(guard, std::chrono::seconds(10), [this] { return unsubscribed >= subscribed; });
    }
    LinkPeer::setAudioSource(std::nullopt);
    RemoteControl::shared().releaseAny("test over");
    VideoEncoderBackends::setCurrent(nullptr);
    platform::Platform::setCurrent(nullptr);
    Log::setSink(nullptr);
  }

  void send(const Json& message) { session->sendControl(message.dump()); }
  // The next message whose "t" starts with `prefix` ("video.", "audio."); null when the
  // session ends first.
  Json next(const std::string& prefix) {
    while (auto text = session->recvControl()) {
      Json m = parseJson(*text);
      if (m.value("t", "").rfind(prefix, 0) == 0) return m;
    }
    return nullptr;
  }
};

TEST_F(LinkPeerMediaTest, StreamNumbersAreCheckedAndEchoed) {
  const Json ids[] = {0, 256, 2.5, true, "3", nullptr};
  for (const char* kind : {"video", "audio"}) {
    for (const auto& id : ids) {
      Json open = {{"t", std::string(kind) + ".open"}};
      if (!id.is_null()) open["id"] = id;
      send(open);
      EXPECT_EQ(next(kind), Json({{"t", std::string(kind) + ".error"}, {"id", id}, {"status", 400},
                                  {"message", "id must be a stream number 1…255"}}))
          << kind << " " << id.dump();
    }
  }
}

TEST_F(LinkPeerMediaTest, VideoOpensOnceAndFramesReachThePhone) {
  send({{"t", "video.open"}, {"id", 1}, {"query", "fps=30"}});
  Json opened = next("video.");
  EXPECT_EQ(opened["t"], "video.opened");
  EXPECT_EQ(opened["width"], 1280);
  EXPECT_EQ(opened["height"], 720);
  send({{"t", "video.open"}, {"id", 1}});
  EXPECT_EQ(next("video."), Json({{"t", "video.error"}, {"id", 1}, {"status", 409}, {"message", "video stream 1 is open"}}));
  // A frame arrives on the phone's side.
  bool framed = false;
  while (auto event = session->nextClientEvent()) {
    if (auto* frame = std::get_if<FrameEvent>(&*event)) {
      EXPECT_EQ(frame->frame.stream, 1);
      framed = true;
      break;
    }
  }
  EXPECT_TRUE(framed);
  send({{"t", "keyframe"}, {"id", 7}});  // nothing open: ignored
  send({{"t", "video.close"}, {"id", 1}});
  EXPECT_EQ(next("video."), Json({{"t", "video.closed"}, {"id", 1}, {"reason", "closed by the phone"}}));
  send({{"t", "video.open"}, {"id", 1}, {"query", "display=9"}});
  EXPECT_EQ(next("video."), Json({{"t", "video.error"}, {"id", 1}, {"status", 404}, {"message", "unknown display 9"}}));
  EXPECT_EQ(next("video."), Json({{"t", "video.closed"}, {"id", 1}, {"reason", "unknown display 9"}}));
}

TEST_F(LinkPeerMediaTest, AudioForwardsPacketsAndClosesForThePhone) {
  audioOn = false;
  send({{"t", "audio.open"}, {"id", 1}});
  EXPECT_EQ(next("audio."), Json({{"t", "audio.error"}, {"id", 1}, {"status", 503}, {"message", "audio off"}}));
  audioOn = true;
  send({{"t", "audio.open"}, {"id", 1}});
  EXPECT_EQ(next("audio.")["t"], "audio.opened");
  send({{"t", "audio.open"}, {"id", 1}});
  EXPECT_EQ(next("audio."), Json({{"t", "audio.error"}, {"id", 1}, {"status", 409}, {"message", "audio stream 1 is open"}}));
  send({{"t", "audio.open"}, {"id", 2}});
  EXPECT_EQ(next("audio.")["t"], "audio.opened");
  send({{"t", "audio.open"}, {"id", 3}});
  EXPECT_EQ(next("audio."), Json({{"t", "audio.error"}, {"id", 3}, {"status", 503}, {"message", "too many audio streams"}}));
  audioClient->queue->push({0, 1'700'000'000'000, "opus", false});
  bool heard = false;
  while (auto event = session->nextClientEvent()) {
    if (auto* audio = std::get_if<AudioEvent>(&*event)) {
      EXPECT_EQ(audio->packet.timeUs, 1'700'000'000'000'000u);
      EXPECT_EQ(audio->packet.data, "opus");
      heard = true;
      break;
    }
  }
  EXPECT_TRUE(heard);
  send({{"t", "audio.close"}, {"id", 1}});
  EXPECT_EQ(next("audio."), Json({{"t", "audio.closed"}, {"id", 1}, {"reason", "closed by the phone"}}));
}

TEST_F(LinkPeerMediaTest, TheSessionsEndEndsEveryStream) {
  const int before = PointerHolds::shared().openStreams();
  send({{"t", "video.open"}, {"id", 1}});
  EXPECT_EQ(next("video.")["t"], "video.opened");
  send({{"t", "video.open"}, {"id", 2}});
  EXPECT_EQ(next("video.")["t"], "video.opened");
  send({{"t", "audio.open"}, {"id", 1}});
  EXPECT_EQ(next("audio.")["t"], "audio.opened");
  EXPECT_EQ(PointerHolds::shared().openStreams(), before + 2);
  session->close(0, "bye");
  {
    std::unique_lock guard(audioLock);
    EXPECT_TRUE(audioLeft.wait_for(guard, std::chrono::seconds(10), [&] { return unsubscribed == 1; }));
  }
  // The stream threads count themselves out as they end; bounded at 10 s.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (PointerHolds::shared().openStreams() != before && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  EXPECT_EQ(PointerHolds::shared().openStreams(), before);
}

struct LinkPeerTracedMediaTest : LinkPeerMediaTest {
  void SetUp() override {
    traceDirectory = (folder.path / "traces").string();
    LinkPeerMediaTest::SetUp();
  }
  // The session's trace loop runs on the server's clock, this fixture's: it has written its
  // "end" before the clock goes.
  void TearDown() override {
    if (server) {
      EXPECT_TRUE(testing::stopAndWait(*server));
    }
    if (phone) phone->close();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!kinds().contains("end") && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    LinkPeerMediaTest::TearDown();
  }
  // The kinds of the trace's lines so far: the writer puts them in the file every 100 ms.
  std::set<std::string> kinds() {
    std::set<std::string> out;
    for (auto& entry : std::filesystem::directory_iterator(*traceDirectory)) {
      std::istringstream text(readFile(entry.path().string()));
      for (std::string line; std::getline(text, line);) out.insert(parseJson(line).value("t", ""));
    }
    return out;
  }
};

TEST_F(LinkPeerTracedMediaTest, AVideoStreamWritesItsCaptureAndEncodeLinesIntoTheSessionsTrace) {
  send({{"t", "video.open"}, {"id", 1}, {"query", "fps=30"}});
  ASSERT_EQ(next("video.")["t"], "video.opened");
  bool framed = false;
  while (auto event = session->nextClientEvent()) {
    if (std::holds_alternative<FrameEvent>(*event)) {
      framed = true;
      break;
    }
  }
  ASSERT_TRUE(framed);
  send({{"t", "video.close"}, {"id", 1}});
  EXPECT_EQ(next("video.")["t"], "video.closed");
  // Bounded at 10 s: the lines were handed over before the close.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::set<std::string> seen;
  while (std::chrono::steady_clock::now() < until) {
    seen = kinds();
    if (seen.contains("cap") && seen.contains("enc")) break;
    std::this_thread::yield();
  }
  EXPECT_TRUE(seen.contains("session"));
  EXPECT_TRUE(seen.contains("cap"));
  EXPECT_TRUE(seen.contains("enc"));
}

}  // namespace
}  // namespace kelo
