// The service's exit with remote access running: the signalling server gets its 1001 close and
// a connected phone a normal close of its session, within the exit's deadline.

#include "base/text/Json.h"
#include "support/FakeSignal.h"
#include "support/ServiceProcess.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "support/UnixHTTP.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace kelo {
namespace {

namespace fs = std::filesystem;

const std::string binary = KELO_BINARY_DIR "/src/main/kelo-desk";
const std::string client = KELO_BINARY_DIR "/tools/kelo-link-client/kelo-link-client";
const std::string fakeSignal = KELO_BINARY_DIR "/tools/kelo-fake-signal/kelo-fake-signal";

std::string output(const std::string& command) { return ::kelo::testing::runShell(command).output; }

// kelo-desk --remote with its listener open for pairing and registered at a fake signalling
// server, all on loopback.
struct RemoteExit : ::testing::Test {
  TempFolder folder{"kelo-remote-exit"};
  const std::string dir = folder.path.string();
  const std::string socket = dir + "/screen.sock";
  std::unique_ptr<FakeSignal> server;
  std::unique_ptr<ServiceProcess> service;

  void SetUp() override {
    for (const auto& tool : {binary, client, fakeSignal})
      if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not built";
    fs::create_directories(dir + "/run");
    server = std::make_unique<FakeSignal>(fakeSignal, std::vector<std::string>{"--plain"});
    auto listening = server->next("listening");
    ASSERT_TRUE(listening);
    service = std::make_unique<ServiceProcess>(
        binary, std::vector<std::string>{"--socket", socket, "--remote"},
        std::vector<std::string>{"HOME=" + dir, "KELO_HOME=" + dir, "XDG_RUNTIME_DIR=" + dir + "/run",
                                 "KELO_AUDIO_BACKEND=virtual", "KELO_LINK_PORT=0", "KELO_LINK_RELAYS=off",
                                 "KELO_LINK_STUN=off", "KELO_LINK_RTC_PORT=off", "KELO_PORTMAP=off",
                                 "KELO_SIGNAL_URL=ws://127.0.0.1:" + std::to_string((*listening)["port"].get<int>())});
    ASSERT_TRUE(service->waitForLine("listening on " + socket));
    unixHTTP(socket, "POST", "/remote/pairing");
    // The listener and the signalling client start on threads of their own: either may log first.
    ASSERT_TRUE(service->waitForLines({"link: listening on udp port ", "remote: signal: registered (127.0.0.1)"}))
        << said();
  }

  std::string said() const {
    std::string out = "service:\n";
    for (const auto& line : service->messages()) out += line + "\n";
    return out;
  }
};

TEST_F(RemoteExit, TheSignallingServerAndThePhoneAreToldGoodbye) {
  auto& service = *this->service;
  auto& server = *this->server;
  Json pairing = parseJson(unixHTTP(socket, "GET", "/remote").body);
  ASSERT_TRUE(pairing["pairing"]["url"].is_string()) << pairing.dump();

  // The phone waits for a message that never comes, so its session lasts until the exit.
  std::ofstream(dir + "/script") << "wait nothing 30\n";
  auto phone = std::async(std::launch::async, [&] {
    return output("timeout 60 " + client + " session --link '" + pairing["pairing"]["url"].get<std::string>() +
                  "' --addr 127.0.0.1:" + std::to_string(pairing["link"]["port"].get<int>()) +
                  " --device phone-exit-1 'Test Phone' --connect-ms 5000 --script " + dir + "/script 2>&1");
  });
  ASSERT_TRUE(service.waitForLine("link session opened "));
  // The listener counts the session once its peer runs (the phone shows as connected): a
  // session cut before that has no peer to say goodbye.
  auto connected = [&] {
    Json status = parseJson(unixHTTP(socket, "GET", "/remote").body);
    for (const auto& device : status["devices"])
      if (device.value("connected", false)) return true;
    return false;
  };
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!connected() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(connected());

  auto start = std::chrono::steady_clock::now();
  service.signal(SIGTERM);
  auto closed = server.next("closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["code"], 1001);
  EXPECT_EQ(service.wait(), 0);
  // The exit's deadline is 2 s; what it waits for here answers at once.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_FALSE(fs::exists(socket));
  std::string said = phone.get();
  std::string serviceLog;
  for (const auto& line : service.messages()) serviceLog += line + "\n";
  EXPECT_NE(said.find("link listener stopped"), std::string::npos) << said << "\nservice:\n" << serviceLog;
}

TEST_F(RemoteExit, AServerThatNeverAnswersTheCloseCostsTheExitItsDeadlineOnly) {
  // Stopped, the server's socket still takes the close frame but nothing answers it.
  ASSERT_EQ(::kill(server->pid(), SIGSTOP), 0);
  auto start = std::chrono::steady_clock::now();
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_FALSE(fs::exists(socket));
}

}  // namespace
}  // namespace kelo
