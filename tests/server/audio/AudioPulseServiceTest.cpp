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
    // As a desktop player asks: paplay's own 2 s would make a null sink render its sound
    // 2 s ahead, which a recorder that comes later to its monitor never gets.
    std::string latency = "--latency-msec=30";
    char* argv[] = {const_cast<char*>("paplay"), device.data(), latency.data(), tone.data(), nullptr};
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

// Parts of a GET /audio stream read one by one: their times, and whether each sounds.
struct AudioParts {
  explicit AudioParts(const std::string& socket) : reader(socket) {}
  bool open() {
    if (!reader.get("/audio")) return false;
    auto head = reader.readHead();
    return head && head->status == 200 && decoder.ready();
  }
  // Reads the next part; false at the end of the stream.
  bool next() {
    auto part = reader.next();
    if (!part) return false;
    size_t before = decoder.samples.size();
    if (!decoder.decode(part->body)) return false;
    float peak = 0;
    for (size_t i = before; i < decoder.samples.size(); ++i) peak = std::max(peak, std::fabs(decoder.samples[i]));
    sounds.push_back(peak > 0.05f);
    seqs.push_back(std::stoll(part->header("X-Audio-Seq")));
    times.push_back(std::stoll(part->header("X-Audio-Time")));
    return true;
  }
  // Reads until a part sounds (or is silent); false when none does within `limit` parts.
  bool until(bool sounding, int limit = 500) {
    for (int i = 0; i < limit; ++i) {
      if (!next()) return false;
      if (sounds.back() == sounding) return true;
    }
    return false;
  }
  // Steps between parts that are not 20 ms per packet: moves of the time origin.
  int unevenSteps() const {
    int out = 0;
    for (size_t i = 1; i < times.size(); ++i) out += times[i] - times[i - 1] != 20 * (seqs[i] - seqs[i - 1]);
    return out;
  }
  testing::MultipartReader reader;
  testing::OpusDecoding decoder;
  std::vector<bool> sounds;
  std::vector<int64_t> seqs, times;
};

int64_t wallMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST_F(AudioPulseService, SoundAfterSilenceKeepsTheStepsEven) {
  auto service = start();
  // Lines where the service says the sound server lost or dropped sound: the times then move
  // with the loss.
  auto losses = [&] {
    int out = 0;
    for (const auto& line : service->messages())
      out += line.find("audio: the sound server lost ") != std::string::npos ||
             line.find("the sound server dropped some of its sound") != std::string::npos;
    return out;
  };
  // The fault this guards against moves the times at every change from silence to sound. A
  // machine starved for long enough can also move them once in a while, when the readings that
  // date a block lie far apart: one clean change in a few tries shows the fault is absent,
  // where the fault fails every try.
  constexpr int tries = 5;
  std::string seen;
  for (int attempt = 0; attempt < tries; ++attempt) {
    AudioParts stream(socket());
    ASSERT_TRUE(stream.open());
    ASSERT_TRUE(stream.until(false)) << "the stream never fell silent";
    for (int i = 0; i < 25; ++i) ASSERT_TRUE(stream.next());  // half a second of silence
    const int lossesBefore = losses();
    const int reanchorsBefore = stats()["capture"]["reanchors"].get<int>();
    pid_t player = play("kelo_test", 4);
    bool heard = stream.until(true);
    for (int i = 0; heard && i < 25; ++i) heard = stream.next();
    ::kill(player, SIGKILL);
    ::waitpid(player, nullptr, 0);
    ASSERT_TRUE(heard) << "the tone never reached the stream";
    const int lost = losses() - lossesBefore;
    const int reanchors = stats()["capture"]["reanchors"].get<int>() - reanchorsBefore;
    if (stream.unevenSteps() <= lost && reanchors <= lost) return;
    seen += "try " + std::to_string(attempt + 1) + ": " + std::to_string(stream.unevenSteps()) + " uneven steps, " +
            std::to_string(reanchors) + " moves of the origin, " + std::to_string(lost) + " losses said\n";
  }
  ADD_FAILURE() << "the times moved in every try:\n" << seen;
}

TEST_F(AudioPulseService, ASwitchedOutputIsHeardAgainInTheSameStreamAndByANewOne) {
  ASSERT_EQ(daemon.run({"pactl", "load-module", "module-null-sink", "sink_name=kelo_other",
                        "sink_properties=device.description=Headphones"}),
            0);
  // As on a desktop the default input is a microphone: the server leaves the tap on the old
  // output's monitor, and the tap moves itself.
  ASSERT_EQ(daemon.run({"pactl", "load-module", "module-null-source", "source_name=kelo_mic"}), 0);
  ASSERT_EQ(daemon.run({"pactl", "set-default-source", "kelo_mic"}), 0);
  auto service = start();
  play("kelo_test", 60);
  AudioParts stream(socket());
  ASSERT_TRUE(stream.open());
  ASSERT_TRUE(stream.until(true)) << "the tone never reached the stream";
  // Headphones plugged in: the new default, and the player moved there.
  int64_t switched = wallMillis();
  ASSERT_EQ(daemon.run({"pactl", "set-default-sink", "kelo_other"}), 0);
  ASSERT_EQ(daemon.run({"sh", "-c", "pactl move-sink-input $(pactl list short sink-inputs | cut -f1) kelo_other"}), 0);
  // From the switch on, the tone is missed for at most one short gap.
  size_t first = stream.times.size();
  int after = 0;
  while (after < 100) {
    ASSERT_TRUE(stream.next());
    after += stream.times.back() >= switched && stream.sounds.back();
  }
  int silent = 0;
  for (size_t i = first; i < stream.times.size(); ++i) silent += stream.times[i] >= switched && !stream.sounds[i];
  EXPECT_LE(silent, 50) << "more than 1 s of the tone was missed";
  EXPECT_EQ(stream.unevenSteps(), 0);
  EXPECT_TRUE(service->waitForLine("audio: the tap follows the default output to \"Headphones\" (kelo_other.monitor)"));

  AudioParts another(socket());
  ASSERT_TRUE(another.open());
  EXPECT_TRUE(another.until(true)) << "a new stream does not hear the new output";
}

// A muted output's monitor reads zeros while its player plays: the self-test, which hears
// the test sound's player itself, says this process hears, and nothing is torn down.
TEST_F(AudioPulseService, AMutedOutputRunsASelfTestThatHears) {
  ASSERT_EQ(daemon.run({"pactl", "set-sink-mute", "kelo_test", "1"}), 0);
  auto service = start();
  play("kelo_test", 30);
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
  EXPECT_EQ(stats()["capture"]["peakDBFS"], -160);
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
      "audio: the sound server restarted; this process's taps would read silence from now on, handing over to the host"));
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
