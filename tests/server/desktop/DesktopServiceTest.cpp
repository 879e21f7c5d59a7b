// The service binary on the fixture scene, asked over its socket as a client would.
#include "base/text/Json.h"
#include "support/ServiceProcess.h"
#include "support/UnixHTTP.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kelo {
namespace {

namespace fs = std::filesystem;

const std::string binary = KELO_BINARY_DIR "/src/main/kelo-desk";
const std::string fixtures = KELO_SOURCE_DIR "/tests/server/desktop/fixtures/";

// The status and the body of one GET.
std::pair<int, std::string> getOverSocket(const std::string& socketPath, const std::string& target) {
  auto reply = unixHTTP(socketPath, "GET", target);
  return {reply.status, reply.body};
}

TEST(DesktopService, WindowsAndHitsOverTheSocket) {
  std::string pattern = (fs::temp_directory_path() / "kelo-hit-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  const fs::path folder = pattern;
  const std::string socketPath = (folder / "k.sock").string();
  {
    ServiceProcess service(binary, {"--socket", socketPath},
                           {"KELO_PLATFORM=virtual", "KELO_VIRTUAL_SCENE=" + fixtures + "desktop-scene.json"});
    ASSERT_TRUE(service.waitForLine("listening on " + socketPath));
    std::ifstream golden(fixtures + "desktop-windows.json");
    std::stringstream text;
    text << golden.rdbuf();
    auto [status, body] = getOverSocket(socketPath, "/windows");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(Json::parse(body), Json::parse(text.str()));

    EXPECT_EQ(getOverSocket(socketPath, "/hit?x=1.5&y=0.5"),
              std::make_pair(400, std::string(R"({"error":"x must be a number in 0…1"})")));
    EXPECT_EQ(getOverSocket(socketPath, "/hit?x=0.5&y=0.5&display=7").first, 404);
    auto [hitStatus, hit] = getOverSocket(socketPath, "/hit?x=0.01389&y=0.0111");
    EXPECT_EQ(hitStatus, 200);
    EXPECT_EQ(Json::parse(hit),
              Json::parse(R"({"app":{"bundleId":"com.apple.AppleMenu","name":"Apple menu","pid":200},"layer":24,
                              "menuBar":"appleMenu"})"));
    service.closeStdin();
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 0);
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace
}  // namespace kelo
