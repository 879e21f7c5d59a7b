// A paired phone's calls from outside: kelo-desk --remote on loopback and kelo-link-client, one
// process (one session) per call, as a phone that opens a session to ask one thing.
#include "base/text/Json.h"
#include "support/ServiceProcess.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "support/UnixHTTP.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace kelo {
namespace {

namespace fs = std::filesystem;

const std::string desk = KELO_BINARY_DIR "/src/main/kelo-desk";
const std::string client = KELO_BINARY_DIR "/tools/kelo-link-client/kelo-link-client";

// Every session is welcomed before the service has made its peer; each first call comes right
// after the welcome. None may be refused for want of the peer.
TEST(PairedCallsOutside, TwoHundredBackToBackCallsAreAllAnswered) {
  for (const auto& tool : {desk, client})
    if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not built";
  TempFolder folder{"kelo-paired-calls"};
  const std::string dir = folder.path.string(), socket = dir + "/screen.sock";
  fs::create_directories(dir + "/run");
  ServiceProcess service(desk, {"--socket", socket, "--remote"},
                         {"HOME=" + dir, "KELO_HOME=" + dir, "XDG_RUNTIME_DIR=" + dir + "/run", "KELO_AUDIO_BACKEND=virtual",
                          "KELO_LINK_PORT=0", "KELO_LINK_BIND=127.0.0.1", "KELO_LINK_RELAYS=off", "KELO_LINK_STUN=off",
                          "KELO_LINK_RTC_PORT=off", "KELO_PORTMAP=off"});
  ASSERT_TRUE(service.waitForLine("listening on " + socket));
  auto opened = unixHTTP(socket, "POST", "/remote/pairing");
  Json pairing = parseJson(opened.body);
  ASSERT_TRUE(pairing.is_object() && pairing["pairing"]["code"].is_string()) << opened.status << " " << opened.body;
  ASSERT_TRUE(service.waitForLine("link: listening on udp port "));
  auto status = unixHTTP(socket, "GET", "/status");
  Json parsed = parseJson(status.body);
  ASSERT_TRUE(parsed.is_object() && parsed["link"].is_object()) << status.status << " " << status.body;
  Json link = parsed["link"];
  const std::string target = "--id " + link["id"].get<std::string>() + " --addr 127.0.0.1:" +
                             std::to_string(link["port"].get<int>()) + " --key " + dir + "/phone.key" +
                             " --device phone-loop-01 LoopPhone --connect-ms 10000";

  auto paired = testing::runShell("timeout 60 " + client + " hello " + target + " --credential 'pair " +
                                  pairing["pairing"]["code"].get<std::string>() + "' 2>/dev/null");
  ASSERT_EQ(paired.status, 0) << paired.output;
  Json welcome = parseJson(paired.output.substr(0, paired.output.find('\n')));
  ASSERT_TRUE(welcome["principal"]["token"].is_string()) << paired.output;
  const std::string token = welcome["principal"]["token"];

  // Each call prints its status and body, then how its session ended; a failed dial its error.
  auto calls = testing::runShell("timeout 900 sh -c 'for i in $(seq 200); do " + client + " call GET /status " + target +
                                 " --credential \"bearer " + token + "\" 2>/dev/null | cut -c1-80; done'");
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

}  // namespace
}  // namespace kelo
