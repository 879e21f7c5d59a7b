#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "link/core/relay/RelayChild.h"

using kk_link::test::Child;
using kk_link::test::Relay;

namespace {

const std::string kTool = std::string(KELO_BINARY_DIR) + "/tools/kelo-linktool/kelo-linktool";

}  // namespace

// From outside: an echo server and client that know only a relay meet through it, the
// server's records name the home relay, and the client's echo runs on the relay path.
TEST(LinktoolRelay, EchoThroughARelayOnly) {
  if (!std::filesystem::exists(kTool) || !std::filesystem::exists(kk_link::test::kRelay))
    GTEST_SKIP() << "kelo-linktool or kelo-relay is not built";
  auto dir = std::filesystem::temp_directory_path() / ("kk-linktool-relay-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string serverKey = (dir / "server.key").string(), clientKey = (dir / "client.key").string();
  ASSERT_EQ(Child({kTool, "keygen", serverKey}).wait(), 0);
  ASSERT_EQ(Child({kTool, "keygen", clientKey}).wait(), 0);
  Relay relay({});
  ASSERT_NE(relay.port, 0);
  std::string url = "http://127.0.0.1:" + std::to_string(relay.port) + "/";
  Child server({kTool, "echo-server", "--key", serverKey, "--once", "--relay", url});
  auto listening = server.wait_for("listening ", 10);
  ASSERT_TRUE(listening);
  std::string id = listening->substr(10, 64);
  // With one relay the placeholder and the home relay read the same: one record.
  auto record = server.wait_for("addr {\"direct\":", 10);
  ASSERT_TRUE(record);
  EXPECT_NE(record->find("\"relays\":[\"" + url + "\"]"), std::string::npos) << *record;
  Child client({kTool, "echo-client", "--key", clientKey, "--id", id, "--relay", url});
  EXPECT_TRUE(client.wait_for("path: relay " + url, 15)) << client.seen();
  EXPECT_TRUE(client.wait_for("frames echoed: 3", 15)) << client.seen();
  EXPECT_TRUE(client.wait_for("datagrams echoed: 3/3", 15)) << client.seen();
  std::string rest = client.rest();  // read before the wait: a child's report can outgrow the pipe
  EXPECT_EQ(client.wait(), 0) << client.seen() << rest;
  std::filesystem::remove_all(dir);
}
