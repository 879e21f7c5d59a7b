// The audio routes of the service binary from outside, on the virtual sound.
#include "support/MultipartReader.h"
#include "support/ServiceProcess.h"

#include "base/text/Json.h"
#include "server/audio/watch/AudioDeafStamp.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kelo {
namespace {

namespace fs = std::filesystem;

const std::string binary = KELO_BINARY_DIR "/src/main/kelo-desk";

class AudioService : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kelo-audio-svc-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    dir = pattern;
    ::mkdir((dir + "/run").c_str(), 0700);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::unique_ptr<ServiceProcess> start(const std::string& scene, std::vector<std::string> environment = {}) {
    std::ofstream(dir + "/scene.json") << scene;
    environment.push_back("KELO_VIRTUAL_SCENE=" + dir + "/scene.json");
    environment.push_back("KELO_AUDIO_BACKEND=virtual");
    environment.push_back("XDG_RUNTIME_DIR=" + dir + "/run");
    environment.push_back("HOME=" + dir);
    auto service = std::make_unique<ServiceProcess>(binary, std::vector<std::string>{"--socket", socket(), "--no-link"},
                                                    environment);
    EXPECT_TRUE(service->waitForLine("listening on"));
    return service;
  }
  std::string socket() const { return dir + "/s.sock"; }
  Json stats() {
    auto [status, body] = testing::MultipartReader::exchange(socket(), "GET /audio/stats HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(status, 200);
    return parseJson(body);
  }

  std::string dir;
};

TEST_F(AudioService, StreamsTimedOpusParts) {
  auto service = start("{}");
  testing::MultipartReader reader(socket());
  ASSERT_TRUE(reader.get("/audio"));
  auto head = reader.readHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers["Content-Type"], "application/vnd.kelo-desk.audio; boundary=frame");
  EXPECT_EQ(head->headers["X-Audio-Video-Offset"], "32");
  EXPECT_EQ(head->headers["X-Audio-Cookie"], "T3B1c0hlYWQBAjgBgLsAAAAAAA==");  // OpusHead, pre-skip 312
  int64_t lastTime = 0;
  for (uint64_t seq = 1; seq <= 20; ++seq) {
    auto part = reader.next();
    ASSERT_TRUE(part);
    EXPECT_EQ(part->header("Content-Type"), "audio/opus");
    EXPECT_EQ(part->header("X-Audio-Seq"), std::to_string(seq));
    int64_t time = std::stoll(part->header("X-Audio-Time"));
    if (seq > 1) {
      EXPECT_EQ(time - lastTime, 20);
    }
    lastTime = time;
  }
  testing::MultipartReader second(socket());
  ASSERT_TRUE(second.get("/audio"));
  ASSERT_TRUE(second.readHead());
  EXPECT_TRUE(service->waitForLine("audio: client connected (2 now)"));
  Json s = stats();
  EXPECT_TRUE(s["enabled"].get<bool>());
  EXPECT_EQ(s["starts"], 1);
  EXPECT_EQ(s["capture"].size(), 21u);
  EXPECT_EQ(s["capture"]["tapFormat"], "48000 Hz 2 ch float32 interleaved");
  EXPECT_EQ(s["capture"]["primingFrames"], 312);
  reader.close();
  second.close();
  EXPECT_TRUE(service->waitForLine("audio: client left (0 now"));
}

TEST_F(AudioService, KeloAudioOffAnswers503) {
  auto service = start("{}", {"KELO_AUDIO= no "});
  auto [status, body] = testing::MultipartReader::exchange(socket(), "GET /audio HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(status, 503);
  EXPECT_EQ(parseJson(body), Json({{"error", "audio off"}}));
  Json s = stats();
  EXPECT_FALSE(s["enabled"].get<bool>());
  EXPECT_FALSE(s["running"].get<bool>());
  EXPECT_EQ(s["starts"], 0);
}

// A deaf tap while another program of this user plays: the first process hands over with
// status 75 and a stamp; the next one, within 900 s of it, keeps running.
TEST_F(AudioService, ADeafTapHandsOverOnceThenKeepsOn) {
  std::string scene = R"({"audio": {"deaf": true, "selfTest": "deaf",
                          "players": [{"pid": 4242, "uid": )" + std::to_string(::getuid()) + R"(}]}})";
  auto first = start(scene);
  testing::MultipartReader reader(socket());
  ASSERT_TRUE(reader.get("/audio"));
  ASSERT_TRUE(first->waitForLine("audio: watchdog: this process's taps are deaf (", 20'000));
  EXPECT_EQ(first->wait(), 75);
  auto stamp = AudioDeafStamp::read(dir + "/run/kelo-audio-deaf-" + std::to_string(::getuid()));
  ASSERT_TRUE(stamp);
  EXPECT_NEAR(*stamp, static_cast<double>(::time(nullptr)), 30);
  reader.close();

  auto second = start(scene);
  testing::MultipartReader again(socket());
  ASSERT_TRUE(again.get("/audio"));
  ASSERT_TRUE(second->waitForLine("so a restart does not help; keeping on", 20'000));
  Json s = stats();
  EXPECT_EQ(s["watchdog"]["suppressed"], 1);
  EXPECT_EQ(s["watchdog"]["exits"], 0);
  EXPECT_TRUE(s["running"].get<bool>());
}

}  // namespace
}  // namespace kelo
