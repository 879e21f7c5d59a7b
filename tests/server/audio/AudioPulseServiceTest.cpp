// The audio routes of the service binary on a PulseAudio server of the test's own.
#include "server/audio/OpusDecoding.h"
#include "support/MultipartReader.h"
#include "support/PulseDaemon.h"
#include "support/ServiceProcess.h"

#include "base/text/Json.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <cmath>
#include <fstream>
#include <numbers>
#include <optional>
#include <thread>

extern char** environ;

namespace kelo {
namespace {

const std::string binary = KELO_BINARY_DIR "/src/main/kelo-desk";

// `seconds` of a 1 kHz sine at 0.1 as 48 kHz stereo float WAV.
void writeTone(const std::string& path, double seconds) {
  auto frames = static_cast<uint32_t>(48000 * seconds);
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out << "RIFF";
  u32(36 + frames * 8);
  out << "WAVEfmt ";
  u32(16);
  u16(3);
  u16(2);
  u32(48000);
  u32(48000 * 8);
  u16(8);
  u16(32);
  out << "data";
  u32(frames * 8);
  for (uint32_t k = 0; k < frames; ++k) {
    float v = 0.1f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000 * k / 48000.0));
    out.write(reinterpret_cast<const char*>(&v), 4);
    out.write(reinterpret_cast<const char*>(&v), 4);
  }
}

class AudioPulseService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!daemon.failure().empty()) GTEST_SKIP() << daemon.failure();
  }
  std::unique_ptr<ServiceProcess> start() {
    auto environment = daemon.environment();
    environment.push_back("KELO_AUDIO_BACKEND=pulse");
    auto service = std::make_unique<ServiceProcess>(binary, std::vector<std::string>{"--socket", socket(), "--no-link"},
                                                    environment);
    EXPECT_TRUE(service->waitForLine("listening on"));
    return service;
  }
  std::string socket() const { return daemon.folder() + "/s.sock"; }
  Json stats() {
    auto [status, body] = testing::MultipartReader::exchange(socket(), "GET /audio/stats HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(status, 200);
    return parseJson(body);
  }
  // Starts a player of the tone on `sink`; the caller ends it by pid.
  pid_t play(const std::string& sink, double seconds) {
    std::string tone = daemon.folder() + "/tone-" + sink + ".wav";
    writeTone(tone, seconds);
    // Everything the child needs is made before the fork: it only calls exec.
    std::vector<std::string> env = daemon.environment();
    for (char** e = environ; *e; ++e) env.emplace_back(*e);  // later duplicates lose
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string device = "--device=" + sink;
    char* argv[] = {const_cast<char*>("paplay"), device.data(), tone.data(), nullptr};
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execve("/usr/bin/paplay", argv, envp.data());
      ::_exit(127);
    }
    players.push_back(pid);
    return pid;
  }
  void TearDown() override {
    for (pid_t pid : players) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  testing::PulseDaemon daemon;
  std::vector<pid_t> players;
};

TEST_F(AudioPulseService, APlayedToneReachesTheStream) {
  auto service = start();
  play("kelo_test", 8);
  testing::MultipartReader reader(socket());
  ASSERT_TRUE(reader.get("/audio"));
  auto head = reader.readHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  testing::OpusDecoding decoder;
  ASSERT_TRUE(decoder.ready());
  // The player is heard once it has started, which a loaded machine can put off for seconds:
  // the tone's level is measured over at least a second of sound after its first 0.5 s. A
  // capture starved by the load fills silence in, which the measure leaves out.
  std::optional<size_t> onset;
  auto heard = [&] {
    return onset && decoder.samples.size() / 2 >= *onset + 72000 &&
           decoder.soundingDBFS(0, *onset + 24000).second >= 50 && decoder.soundingDBFS(1, *onset + 24000).second >= 50;
  };
  for (int i = 0; i < 500 && !heard(); ++i) {  // 10 s at most
    auto part = reader.next();
    ASSERT_TRUE(part);
    size_t before = decoder.samples.size();
    ASSERT_TRUE(decoder.decode(part->body));
    if (!onset && std::any_of(decoder.samples.begin() + static_cast<std::ptrdiff_t>(before), decoder.samples.end(),
                              [](float v) { return std::fabs(v) > 0.01f; })) {
      onset = before / 2;
    }
  }
  ASSERT_TRUE(onset) << "the tone never reached the stream";
  Json s = stats();
  ASSERT_TRUE(heard()) << s["capture"].dump();
  size_t from = *onset + 24000;
  EXPECT_NEAR(decoder.soundingDBFS(0, from).first, -23, 1.5) << s["capture"].dump();
  EXPECT_NEAR(decoder.soundingDBFS(1, from).first, -23, 1.5) << s["capture"].dump();
  EXPECT_EQ(s["capture"].size(), 21u);
  EXPECT_EQ(s["capture"]["primingFrames"], 312);
  EXPECT_EQ(s["capture"]["tapFormat"], "48000 Hz 2 ch float32 interleaved");
  EXPECT_EQ(s["capture"]["outputDevice"], "Null Output");
}

TEST_F(AudioPulseService, SoundElsewhereRunsASelfTestThatHears) {
  ASSERT_EQ(daemon.run({"pactl", "load-module", "module-null-sink", "sink_name=kelo_other"}), 0);
  auto service = start();
  play("kelo_other", 30);
  testing::MultipartReader reader(socket());
  ASSERT_TRUE(reader.get("/audio"));
  ASSERT_TRUE(reader.readHead());
  // The first tick sees the player, the self-test runs 4 s later and plays for a moment.
  Json watchdog;
  for (int i = 0; i < 200; ++i) {
    watchdog = stats()["watchdog"];
    if (watchdog["checks"] == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(watchdog["lastResult"], "hears") << watchdog.dump();
  EXPECT_EQ(watchdog["exits"], 0);
}

TEST_F(AudioPulseService, ALostServerHandsOverToTheHost) {
  auto service = start();
  testing::MultipartReader reader(socket());
  ASSERT_TRUE(reader.get("/audio"));
  ASSERT_TRUE(reader.readHead());
  ASSERT_TRUE(reader.next());
  // The service notices a lost server through a connection of its own, made after the tap's:
  // the server is ended once that connection is there.
  bool watched = false;
  for (int i = 0; i < 200 && !watched; ++i) {
    watched = daemon.run({"sh", "-c", "pactl list clients | grep -q 'Kelo Desk audio watch'"}) == 0;
    if (!watched) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(watched) << "the service never watched the sound server";
  daemon.kill();
  EXPECT_TRUE(service->waitForLine(
      "audio: Core Audio restarted; this process's taps would read silence from now on, handing over to the host"));
  EXPECT_EQ(service->wait(), 75);
}

TEST(AudioPulseServiceWithoutServer, TheTapCannotBeCreated) {
  std::string pattern = "/tmp/kelo-nopulse-XXXXXX";
  ASSERT_TRUE(::mkdtemp(pattern.data()));
  std::string socket = pattern + "/s.sock";
  {
    ServiceProcess service(binary, {"--socket", socket, "--no-link"},
                           {"KELO_AUDIO_BACKEND=pulse", "PULSE_SERVER=unix:" + pattern + "/none"});
    ASSERT_TRUE(service.waitForLine("listening on"));
    auto [status, body] = testing::MultipartReader::exchange(socket, "GET /audio HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(status, 503);
    EXPECT_EQ(parseJson(body), Json({{"error", "cannot create the audio tap (Connection refused)"}}));
    auto [statsStatus, statsBody] = testing::MultipartReader::exchange(socket, "GET /audio/stats HTTP/1.1\r\nHost: x\r\n\r\n");
    Json s = parseJson(statsBody);
    EXPECT_EQ(s["failures"], 1);
    EXPECT_EQ(s["lastError"], "cannot create the audio tap (Connection refused)");
    EXPECT_TRUE(service.waitForLine("audio: cannot start: cannot create the audio tap (Connection refused)"));
  }
  std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace kelo
