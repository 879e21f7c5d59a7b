// A paired phone's calls from outside: kelo-desk --remote on loopback and kelo-link-client, one
// process (one session) per call, as a phone that opens a session to ask one thing or to hold
// one terminal channel.
#include "base/text/Json.h"
#include "support/ServiceProcess.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "support/UnixHTTP.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace kelo {
namespace {

namespace fs = std::filesystem;

const std::string desk = KELO_BINARY_DIR "/src/main/kelo-desk";
const std::string client = KELO_BINARY_DIR "/tools/kelo-link-client/kelo-link-client";

// kelo-desk --remote on loopback with one phone paired by the code: what its calls need.
class PairedCallsOutside : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& tool : {desk, client})
      if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not built";
    const std::string dir = folder.path.string(), socket = dir + "/screen.sock";
    fs::create_directories(dir + "/run");
    service = std::make_unique<ServiceProcess>(
        desk, std::vector<std::string>{"--socket", socket, "--remote"},
        std::vector<std::string>{"HOME=" + dir, "KELO_HOME=" + dir, "XDG_RUNTIME_DIR=" + dir + "/run",
                                 "KELO_AUDIO_BACKEND=virtual", "KELO_LINK_PORT=0", "KELO_LINK_BIND=127.0.0.1",
                                 "KELO_LINK_RELAYS=off", "KELO_LINK_STUN=off", "KELO_LINK_RTC_PORT=off",
                                 "KELO_PORTMAP=off"});
    ASSERT_TRUE(service->waitForLine("listening on " + socket));
    auto opened = unixHTTP(socket, "POST", "/remote/pairing");
    Json pairing = parseJson(opened.body);
    ASSERT_TRUE(pairing.is_object() && pairing["pairing"]["code"].is_string()) << opened.status << " " << opened.body;
    ASSERT_TRUE(service->waitForLine("link: listening on udp port "));
    auto status = unixHTTP(socket, "GET", "/status");
    Json parsed = parseJson(status.body);
    ASSERT_TRUE(parsed.is_object() && parsed["link"].is_object()) << status.status << " " << status.body;
    Json link = parsed["link"];
    target = "--id " + link["id"].get<std::string>() + " --addr 127.0.0.1:" + std::to_string(link["port"].get<int>()) +
             " --key " + dir + "/phone.key" + " --device phone-loop-01 LoopPhone --connect-ms 10000";

    auto paired = testing::runShell("timeout 60 " + client + " hello " + target + " --credential 'pair " +
                                    pairing["pairing"]["code"].get<std::string>() + "' 2>/dev/null");
    ASSERT_EQ(paired.status, 0) << paired.output;
    Json welcome = parseJson(paired.output.substr(0, paired.output.find('\n')));
    ASSERT_TRUE(welcome["principal"]["token"].is_string()) << paired.output;
    token = welcome["principal"]["token"];
  }

  TempFolder folder{"kelo-paired-calls"};
  std::unique_ptr<ServiceProcess> service;
  std::string target, token;
};

// Every session is welcomed before the service has made its peer; each first call comes right
// after the welcome. None may be refused for want of the peer. Four phones' worth of sessions
// at once, each fifty back to back: the churn of a busy service, in a quarter of the time a
// sanitizer build would take for two hundred in a row.
TEST_F(PairedCallsOutside, TwoHundredBackToBackCallsAreAllAnswered) {
  // Each call prints its status and body, then how its session ended; a failed dial its error.
  const std::string one = client + " call GET /status " + target + " --credential \"bearer " + token +
                          "\" 2>/dev/null | cut -c1-80";
  auto calls = testing::runShell("timeout 900 sh -c 'for w in 1 2 3 4; do (for i in $(seq 50); do " + one +
                                 "; done) & done; wait'");
  size_t answered = 0;
  std::string others;
  std::istringstream lines(calls.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("200 {", 0) == 0)
      ++answered;
    else if (line != "normal locally")
      others += line + "\n";
  }
  EXPECT_EQ(answered, 200u) << others;
}

// A phone that ends its sending side of a terminal channel gets the end of the service's side
// (the client exits), and the terminal lives on without a viewer.
TEST_F(PairedCallsOutside, ATerminalChannelEndsWhenThePhoneEndsItsSide) {
  const std::string bearer = target + " --credential 'bearer " + token + "'";
  // The bound only keeps a hang from holding the run: the end comes in a round trip.
  auto channel = testing::runShell("timeout 60 " + client + " duplex '/term?since=0' " + bearer +
                                   " </dev/null 2>/dev/null");
  EXPECT_EQ(channel.status, 0) << channel.output;
  EXPECT_EQ(channel.output.rfind("text {\"t\":\"attached\"", 0), 0u) << channel.output;
  EXPECT_NE(channel.output.find("normal locally"), std::string::npos) << channel.output;

  auto listed = testing::runShell("timeout 60 " + client + " call GET /term/sessions " + bearer + " 2>/dev/null");
  ASSERT_EQ(listed.output.rfind("200 ", 0), 0u) << listed.output;
  Json sessions = parseJson(listed.output.substr(4, listed.output.find('\n') - 4))["sessions"];
  ASSERT_TRUE(sessions.is_array() && sessions.size() == 1) << listed.output;
  EXPECT_EQ(sessions[0]["attached"], false);

  // Its shell goes with it rather than with the service's kill at the end.
  const std::string kill = (folder.path / "kill.json").string();
  std::ofstream(kill) << R"({"id":")" << sessions[0]["id"].get<std::string>() << R"("})";
  auto killed = testing::runShell("timeout 60 " + client + " call POST /term/kill --body " + kill + " " + bearer +
                                  " 2>/dev/null");
  EXPECT_EQ(killed.output.rfind("200 {\"ok\":true}", 0), 0u) << killed.output;
}

}  // namespace
}  // namespace kelo
