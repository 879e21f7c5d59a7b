// The authority-mode service from outside: a process started as an embedding program runs it,
// and the authority host's routes answered over its socket as curl would see them.
#include "base/Crypto.h"
#include "base/text/Json.h"
#include "base/system/PrivateFile.h"

#include "support/ServiceProcess.h"
#include "support/TempFolder.h"
#include "support/UnixHTTP.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

namespace kelo {
namespace {

const std::string binary = KELO_BINARY_DIR "/tests/kelo-authority-service";

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

struct AuthorityService {
  explicit AuthorityService(const TempFolder& folder, bool authority = true, std::vector<std::string> more = {})
      : socket(folder / "s.sock"),
        keys(folder / "keys/link"),
        process(binary, arguments(authority, std::move(more)), {"KELO_PLATFORM=virtual"}) {}
  std::vector<std::string> arguments(bool authority, std::vector<std::string> more) const {
    std::vector<std::string> out;
    if (authority) out = {"--key-directory", keys};
    out.insert(out.end(), {"--socket", socket});
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }
  ~AuthorityService() {
    process.signal(SIGTERM);
    process.wait();
  }
  std::string socket;
  std::string keys;
  ServiceProcess process;
};

std::string json(const UnixHTTPReply& reply) { return reply.body; }

TEST(AuthorityService, TheHostsRoutesOverTheSocket) {
  TempFolder folder("kelo-authority");
  AuthorityService service(folder);
  ASSERT_TRUE(service.process.waitForLine("link: authority mode as "));
  EXPECT_EQ(modeOf(service.keys), 0700u);
  EXPECT_EQ(modeOf(service.keys + "/tls-key.der"), 0600u);
  EXPECT_EQ(readFile(service.keys + "/tls-key.der").size(), 97u);

  UnixHTTPConnection stream(service.socket);
  stream.send("GET", "/link/authority");
  std::string head;
  ASSERT_EQ(stream.readHead(&head), 200);
  EXPECT_NE(head.find("Content-Type: application/x-ndjson\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Cache-Control: no-cache\r\n"), std::string::npos) << head;
  ASSERT_TRUE(service.process.waitForLine("link: authority host connected"));

  auto second = unixHTTP(service.socket, "GET", "/link/authority");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(json(second), R"({"error":"another authority host is connected"})");

  struct Case {
    const char* target;
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"/link/control", R"({"holder":{"id":"dev-000001"}})", 200,
       R"({"holder":{"id":"dev-000001","name":"dev-000001"},"ok":true})"},
      {"/link/control", R"({"holder":{"id":""}})", 400, R"({"error":"holder must be { id, name } or null"})"},
      {"/link/control", R"({"holder":null})", 200, R"({"holder":null,"ok":true})"},
      {"/link/control", R"([])", 400, R"({"error":"body must be { holder: { id, name } | null }"})"},
      {"/link/authority/answer", R"({"id":"x","ok":true})", 400,
       R"({"error":"principal must be an object with device: { id, name }"})"},
      {"/link/authority/answer", R"({"id":"x","ok":true,"principal":{"device":{"id":"d","name":"D"}}})", 404,
       R"({"error":"no pending request x"})"},
      {"/link/authority/answer", R"({"id":"x","ok":false,"code":"nope"})", 400,
       R"({"error":"code must be unauthorized, rate-limited or busy"})"},
      {"/link/authority/answer", "{", 400, R"({"error":"body must be a JSON object"})"},
  };
  for (const auto& c : cases) {
    auto reply = unixHTTP(service.socket, "POST", c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << c.target << " " << c.body;
    EXPECT_EQ(json(reply), c.reply) << c.target << " " << c.body;
  }

  // The stream's end detaches the host, so that a new one can attach.
  auto closed = std::chrono::steady_clock::now();
  stream.close();
  ASSERT_TRUE(service.process.waitForLine("link: authority host gone"));
  EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(2));
  UnixHTTPConnection again(service.socket);
  again.send("GET", "/link/authority");
  EXPECT_EQ(again.readHead(), 200);
}

TEST(AuthorityService, TheIdentitySurvivesRestarts) {
  TempFolder folder("kelo-authority");
  std::string key;
  {
    AuthorityService service(folder);
    ASSERT_TRUE(service.process.waitForLine("link: authority mode as "));
    key = readFile(service.keys + "/tls-key.der");
  }
  AuthorityService service(folder);
  std::string id = crypto::sha256Hex(key.substr(0, 65)).substr(0, 32);
  ASSERT_TRUE(service.process.waitForLine("link: authority mode as " + id));
  EXPECT_EQ(readFile(service.keys + "/tls-key.der"), key);
}

TEST(AuthorityService, AnUnusableIdentityLeavesTheLinkOffAndTheFileAsItIs) {
  TempFolder folder("kelo-authority");
  std::filesystem::create_directories(folder / "keys/link");
  std::string file = folder / "keys/link/tls-key.der";
  std::string cut = crypto::generateP256Key().substr(0, 96);
  writePrivateFileAtomically(file, cut);
  AuthorityService service(folder);
  ASSERT_TRUE(service.process.waitForLine("link: off: no identity in " + service.keys +
                                          " (cannot use the identity key " + file +
                                          ": not a P-256 key: not 97 bytes (96))"));
  EXPECT_EQ(readFile(file), cut);
  auto reply = unixHTTP(service.socket, "GET", "/link/authority");
  EXPECT_EQ(reply.status, 404);
}

class WithoutAuthorityMode : public testing::TestWithParam<bool> {};

// Without link options, and with them dropped by --no-link.
TEST_P(WithoutAuthorityMode, TheRoutesDoNotExist) {
  TempFolder folder("kelo-authority");
  bool noLink = GetParam();
  AuthorityService service(folder, noLink, noLink ? std::vector<std::string>{"--no-link"} : std::vector<std::string>{});
  ASSERT_TRUE(service.process.waitForLine("listening on "));
  EXPECT_FALSE(std::filesystem::exists(service.keys)) << "no identity is made";
  for (auto [method, target] : {std::pair{"GET", "/link/authority"}, std::pair{"POST", "/link/authority/answer"},
                                std::pair{"POST", "/link/control"}}) {
    auto reply = unixHTTP(service.socket, method, target, method == std::string("POST") ? "{}" : "");
    EXPECT_EQ(reply.status, 404) << target;
    EXPECT_EQ(parseJson(reply.body), (Json{{"error", std::string("no such endpoint ") + target}})) << target;
  }
}

INSTANTIATE_TEST_SUITE_P(AuthorityService, WithoutAuthorityMode, testing::Bool(),
                         [](const auto& info) { return info.param ? "NoLink" : "NoLinkOptions"; });

}  // namespace
}  // namespace kelo
