// The service binary on the virtual desktop, checked from outside through the scene's input
// recording.
#include "base/text/Json.h"
#include "support/ServiceProcess.h"
#include "support/UnixHTTP.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <csignal>

namespace kelo {
namespace {

namespace fs = std::filesystem;

const std::string binary = KELO_BINARY_DIR "/src/main/kelo-desk";

std::string postOverSocket(const std::string& socketPath, const std::string& path, const std::string& body) {
  return unixHTTP(socketPath, "POST", path, body).body;
}

class InputRecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kelo-rec-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    folder = pattern;
    recording = (folder / "input.jsonl").string();
    socketPath = (folder / "k.sock").string();
    std::ofstream scene(folder / "scene.json");
    scene << Json{{"inputRecording", recording}}.dump();
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  std::unique_ptr<ServiceProcess> start() {
    auto service = std::make_unique<ServiceProcess>(
        binary, std::vector<std::string>{"--socket", socketPath},
        std::vector<std::string>{"KELO_PLATFORM=virtual", "KELO_VIRTUAL_SCENE=" + (folder / "scene.json").string()});
    EXPECT_TRUE(service->waitForLine("listening on " + socketPath));
    return service;
  }
  std::vector<Json> recorded() const {
    std::ifstream in(recording);
    std::vector<Json> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
    return lines;
  }

  // The service logs a release before it posts the release's event: waits (bounded) until the
  // recording holds `count` lines.
  bool awaitRecorded(size_t count) const {
    for (int i = 0; i < 500; ++i) {
      std::ifstream in(recording);
      size_t lines = 0;
      for (std::string line; std::getline(in, line);) ++lines;
      if (lines >= count) return true;
      ::usleep(10'000);
    }
    return false;
  }

  fs::path folder;
  std::string recording;
  std::string socketPath;
};

TEST_F(InputRecordingTest, AClickOverTheSocketIsRecordedWithItsPauses) {
  {
    auto service = start();
    EXPECT_EQ(postOverSocket(socketPath, "/input", R"({"type":"click","x":0.5,"y":0.25})"), R"({"ok":true})");
    EXPECT_EQ(postOverSocket(socketPath, "/input", R"({"type":"key","key":"F13"})"), R"({"error":"unknown key F13"})");
    service->signal(SIGTERM);
    service->wait();
  }
  auto lines = recorded();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["type"], 5);
  EXPECT_EQ(lines[1]["type"], 1);
  EXPECT_EQ(lines[2]["type"], 2);
  EXPECT_EQ(lines[2]["point"], Json({{"x", 960}, {"y", 270}}));
  EXPECT_GE(lines[1]["at"].get<double>() - lines[0]["at"].get<double>(), 0.010);
  EXPECT_GE(lines[2]["at"].get<double>() - lines[1]["at"].get<double>(), 0.015);
}

// Runs for the whole 10 s time-out of a held button, on the service's real clock.
TEST_F(InputRecordingTest, AForgottenDownIsReleasedAfterTenSeconds) {
  auto service = start();
  EXPECT_EQ(postOverSocket(socketPath, "/input", R"({"type":"down","x":0.5,"y":0.5})"), R"({"ok":true})");
  ASSERT_TRUE(service->waitForLine(
      "input: left button held on display 1 for 10 s without a move or up; releasing it (cg)"));
  EXPECT_TRUE(awaitRecorded(3));
  service->signal(SIGTERM);
  service->wait();
  auto lines = recorded();
  ASSERT_EQ(lines.size(), 3u);  // move and down; then the up of the release
  EXPECT_EQ(lines[1]["type"], 1);
  EXPECT_EQ(lines[2]["type"], 2);
  EXPECT_EQ(lines[2]["point"], Json({{"x", 960}, {"y", 540}}));
  EXPECT_GE(lines[2]["at"].get<double>() - lines[1]["at"].get<double>(), 10.0);
}

}  // namespace
}  // namespace kelo
