// The service with its link on loopback, watched and heard from outside by kelo-link-client's
// session script, the video dump read back by ffprobe.

#include "base/text/Json.h"
#include "support/ServiceProcess.h"
#include "support/ShellCommand.h"
#include "support/UnixHTTP.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kelo {
namespace {

namespace fs = std::filesystem;

const std::string binary = KELO_BINARY_DIR "/src/main/kelo-desk";
const std::string client = KELO_BINARY_DIR "/tools/kelo-link-client/kelo-link-client";

// Runs a shell command to its end (each bounded by `timeout`) and returns its output.
std::string output(const std::string& command) { return ::kelo::testing::runShell(command).output; }

bool onPath(const std::string& tool) { return output("command -v " + tool).find(tool) != std::string::npos; }

struct LinkMediaService : ::testing::Test {
  std::string dir;
  void SetUp() override {
    if (!fs::exists(binary) || !fs::exists(client)) GTEST_SKIP() << "kelo-desk and kelo-link-client are not built";
    std::string pattern = (fs::temp_directory_path() / "kelo-link-media-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    dir = pattern;
    fs::create_directories(dir + "/run");
  }
  void TearDown() override {
    if (!dir.empty()) fs::remove_all(dir);
  }
};

TEST_F(LinkMediaService, APairedPhoneWatchesTheDisplayAndHearsTheTone) {
  ServiceProcess service(binary, {"--socket", dir + "/screen.sock", "--remote"},
                         {"HOME=" + dir, "KELO_HOME=" + dir, "XDG_RUNTIME_DIR=" + dir + "/run", "KELO_AUDIO_BACKEND=virtual",
                          "KELO_LINK_PORT=0", "KELO_LINK_RELAYS=off", "KELO_LINK_STUN=off", "KELO_LINK_RTC_PORT=off"});
  // The listener runs once something needs it: here the pairing code.
  ASSERT_TRUE(service.waitForLine("listening on " + dir + "/screen.sock"));
  Json pairing = parseJson(unixHTTP(dir + "/screen.sock", "POST", "/remote/pairing").body);
  ASSERT_TRUE(pairing["pairing"]["code"].is_string()) << pairing.dump();
  ASSERT_TRUE(service.waitForLine("link: listening on udp port "));
  std::string port;
  for (const auto& line : service.messages()) {
    auto at = line.find("link: listening on udp port ");
    if (at != std::string::npos) port = line.substr(at + 28, line.find(' ', at + 28) - at - 28);
  }
  Json status = parseJson(unixHTTP(dir + "/screen.sock", "GET", "/status").body);
  ASSERT_TRUE(status["link"].is_object()) << status.dump();

  std::ofstream(dir + "/script") << "send {\"t\":\"video.open\",\"id\":1,\"query\":\"fps=30&cursor=client&status=1\"}\n"
                                    "video 1 " + dir + "/video.h264\n"
                                    "wait video.opened\n"
                                    "frames 1 2\n"
                                    "send {\"t\":\"video.open\",\"id\":1}\n"
                                    "wait video.error\n"
                                    "send {\"t\":\"video.close\",\"id\":1}\n"
                                    "wait video.closed\n"
                                    "audio 1 " + dir + "/audio.pcm\n"
                                    "send {\"t\":\"audio.open\",\"id\":1}\n"
                                    "wait audio.opened\n"
                                    "packets 1 50\n"
                                    "send {\"t\":\"audio.close\",\"id\":1}\n"
                                    "wait audio.closed\n";
  std::string text = output("timeout 60 " + client + " session --id " + status["link"]["id"].get<std::string>() +
                            " --addr 127.0.0.1:" + port + " --credential 'pair " +
                            pairing["pairing"]["code"].get<std::string>() +
                            "' --device phone-test-01 'Test Phone' --connect-ms 5000 --script " + dir + "/script 2>/dev/null");
  std::vector<Json> messages;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("control ", 0) == 0) messages.push_back(parseJson(line.substr(8)));
  }
  // The closing summary counts the pictures of stream 1 and their capture → completed times.
  Json summary;
  std::istringstream summaryLines(text);
  for (std::string line; std::getline(summaryLines, line);) {
    if (line.rfind("{", 0) == 0 && line.find("\"video\":") != std::string::npos) summary = parseJson(line);
  }
  ASSERT_TRUE(summary.is_object()) << text;
  const Json& pictures = summary["video"]["1"];
  EXPECT_GE(pictures.value("completed", 0), 2) << summary.dump();
  EXPECT_EQ(pictures.value("lost", -1), 0) << summary.dump();
  // Refines and keepalives of the still desktop are counted, not timed.
  EXPECT_GE(pictures["latencyMs"].value("n", 0), 1) << summary.dump();
  EXPECT_EQ(pictures["latencyMs"].value("n", 0) + pictures.value("again", 0), pictures.value("completed", 0))
      << summary.dump();
  EXPECT_GT(pictures["latencyMs"].value("p50", 0.0), 0) << summary.dump();
  EXPECT_GE(pictures["latencyMs"].value("max", 0.0), pictures["latencyMs"].value("p99", 1e9)) << summary.dump();
  auto find = [&](const std::string& t) {
    for (const auto& m : messages)
      if (m["t"] == t) return m;
    return Json(nullptr);
  };
  Json opened = find("video.opened");
  EXPECT_EQ(opened["codec"], "h264") << text;
  EXPECT_EQ(opened["width"], 1280);
  EXPECT_EQ(opened["height"], 720);
  EXPECT_EQ(find("video.status")["json"]["phase"], "ready");
  EXPECT_TRUE(find("cursor.shape")["shape"]["png"].is_string());
  EXPECT_EQ(find("video.error")["message"], "video stream 1 is open");
  EXPECT_EQ(find("video.closed")["reason"], "closed by the phone");
  EXPECT_EQ(find("audio.opened")["frames"], 960);
  EXPECT_EQ(find("audio.closed")["reason"], "closed by the phone");

  if (onPath("ffprobe")) {
    EXPECT_EQ(output("timeout 20 ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " + dir +
                     "/video.h264"),
              "h264,1280,720\n");
  }
  // The tone: 1 kHz crosses zero about 2000 times a second.
  std::ifstream pcm(dir + "/audio.pcm", std::ios::binary);
  std::vector<int16_t> samples;
  for (int16_t s[2]; pcm.read(reinterpret_cast<char*>(s), sizeof s);) samples.push_back(s[0]);
  ASSERT_GE(samples.size(), 48000u * 3 / 4) << "at least 50 packets of 20 ms";
  // Skip the decoder's start-up.
  size_t crossings = 0;
  for (size_t i = 4800; i + 1 < samples.size(); ++i)
    if ((samples[i] < 0) != (samples[i + 1] < 0)) ++crossings;
  const double seconds = static_cast<double>(samples.size() - 4801) / 48000;
  EXPECT_NEAR(static_cast<double>(crossings) / seconds, 2000, 100);
}

}  // namespace
}  // namespace kelo
