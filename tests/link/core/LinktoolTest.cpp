#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "Child.h"
#include "link/core/rtc/signal/IdentityKey.h"
#include "support/ShellCommand.h"
#include <filesystem>
#include <fstream>
#include <sstream>


namespace {

const std::string kTool = std::string(KELO_BINARY_DIR) + "/tools/kelo-linktool/kelo-linktool";

struct Output {
  int status = -1;
  std::string text;
};

// Runs the tool to its end and takes its standard output.
Output runTool(const std::string& args) {
  auto result = ::kelo::testing::runShell(kTool + " " + args + " 2>&1");
  return Output{result.status, std::move(result.output)};
}

// The echo server as a child.
struct Server : kk_link::test::Child {
  explicit Server(const std::string& key) : Child({kTool, "echo-server", "--key", key, "--once"}) {}
};

struct ToolDir : ::testing::Test {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kk-tool-" + std::to_string(getpid()));
  void SetUp() override {
    if (!std::filesystem::exists(kTool)) GTEST_SKIP() << "kelo-linktool is not built";
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string key(const char* name) {
    std::string path = (dir / name).string();
    if (!std::filesystem::exists(path)) {
      EXPECT_EQ(runTool("keygen " + path).status, 0);
    }
    return path;
  }
};

}  // namespace

// Help prints the whole usage on standard output; bad usage prints the same text and exits 2.
TEST_F(ToolDir, UsageListsEverySubcommand) {
  auto help = runTool("--help");
  EXPECT_EQ(help.status, 0);
  for (const char* sub : {"keygen", "id", "idkey", "echo-server", "echo-client", "serve", "call", "media-test", "probe"})
    EXPECT_NE(help.text.find("kelo-linktool " + std::string(sub) + " "), std::string::npos) << sub;
  struct Case {
    std::string args;
    int status;
  };
  for (const Case& c : std::vector<Case>{{"-h", 0},
                                         {"", 2},
                                         {"bogus", 2},
                                         {"keygen", 2},
                                         {"serve --key k --bogus 1", 2},
                                         {"echo-server --key k --bogus 1", 2},
                                         {"call --key " + key("u.key") + " --credential x", 2}}) {
    auto out = runTool(c.args);
    EXPECT_EQ(out.status, c.status) << c.args;
    EXPECT_NE(out.text.find(help.text), std::string::npos) << c.args << ": " << out.text;
  }
}

TEST_F(ToolDir, KeygenAndId) {
  std::string k = key("a.key");
  struct stat st {};
  ASSERT_EQ(stat(k.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  auto id = runTool("id " + k);
  EXPECT_EQ(id.status, 0);
  EXPECT_EQ(id.text.size(), 65u);
  EXPECT_NE(runTool("keygen " + k).status, 0);  // never replaces a key
}

TEST_F(ToolDir, IdkeyWritesAPrivateIdentityKeyAndPrintsItsPin) {
  std::string k = (dir / "id.key").string();
  auto made = runTool("idkey " + k);
  ASSERT_EQ(made.status, 0) << made.text;
  struct stat st {};
  ASSERT_EQ(stat(k.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 97);
  std::ifstream in(k, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(made.text, kk_link::rtc::signal::IdentityKey(bytes).fingerprint() + "\n");
  auto again = runTool("idkey " + k);
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.text.find("does not replace a key"), std::string::npos) << again.text;
}

TEST_F(ToolDir, EchoPairPrintsTheCloseOnBothSides) {
  std::string serverKey = key("s.key"), clientKey = key("c.key");
  Server server(serverKey);
  std::string listening = server.line();  // "listening ID ADDR"
  std::istringstream words(listening);
  std::string word, id, addr;
  words >> word >> id >> addr;
  ASSERT_EQ(word, "listening");
  auto client = runTool("echo-client --key " + clientKey + " --id " + id + " --addr " + addr +
                        " --frames 4 --datagrams 5 --close-code 5 --reason done");
  EXPECT_EQ(client.status, 0) << client.text;
  EXPECT_NE(client.text.find("frames echoed: 4"), std::string::npos) << client.text;
  EXPECT_NE(client.text.find("closed: shutting-down locally: done"), std::string::npos) << client.text;
  std::string rest = server.rest();  // read before the wait: a child's report can outgrow the pipe
  EXPECT_EQ(server.wait(), 0) << rest;
  EXPECT_NE(rest.find("closed: shutting-down by peer: done"), std::string::npos) << rest;
}

TEST_F(ToolDir, WrongIdFailsTheHandshake) {
  Server server(key("s.key"));
  std::istringstream words(server.line());
  std::string word, id, addr;
  words >> word >> id >> addr;
  std::string otherId = runTool("id " + key("other.key")).text;
  otherId.pop_back();
  auto client = runTool("echo-client --key " + key("c.key") + " --id " + otherId + " --addr " + addr);
  EXPECT_EQ(client.status, 1);
  EXPECT_NE(client.text.find("connect failed: peer's key is not the dialled endpoint id"), std::string::npos)
      << client.text;
}

TEST_F(ToolDir, ClientsReturnFromMainWhileLinkTasksStillRun) {
  // Each client returns from main right after its session closed, while the session's tasks
  // still wind down: the runtime's stop must leave nothing running into exit().
  kk_link::test::Child server({kTool, "serve", "--key", key("s.key"), "--route", "/status={}"});
  std::istringstream words(server.line());
  std::string word, id, addr;
  words >> word >> id >> addr;
  ASSERT_EQ(word, "listening");
  for (int i = 0; i < 5; ++i) {
    auto client = runTool("call --key " + key("c.key") + " --id " + id + " --addr " + addr);
    EXPECT_EQ(client.status, 0) << client.text;
    EXPECT_NE(client.text.find("status 200"), std::string::npos) << client.text;
    EXPECT_NE(client.text.find("closed: normal locally: done"), std::string::npos) << client.text;
    EXPECT_EQ(client.text.find("Sanitizer"), std::string::npos) << client.text;
  }
}

namespace {

constexpr double kBound = 30;  // generous bound on any one wait for output

// A run of the tool to its end within kBound: its exit status (-1 when it had to be ended)
// and every line it printed.
Output runBounded(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kTool};
  argv.insert(argv.end(), args.begin(), args.end());
  kk_link::test::Child child(argv);
  Output out;
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(kBound);
  for (;;) {
    double left = std::chrono::duration<double>(until - std::chrono::steady_clock::now()).count();
    auto l = left > 0 ? child.line_within(left) : std::nullopt;
    if (!l) break;
    out.text += *l + "\n";
  }
  if (std::chrono::steady_clock::now() < until) out.status = child.wait();
  return out;
}

// `serve` with the credential "sesame" and a route table of one route, as a child.
struct SessionServer {
  kk_link::test::Child child;
  std::string id, addr;
  SessionServer(const std::string& key, std::vector<std::string> extra)
      : child([&] {
          std::vector<std::string> a{kTool, "serve", "--key", key, "--credential", "sesame", "--route",
                                     "/status={\"ok\":true}"};
          a.insert(a.end(), extra.begin(), extra.end());
          return a;
        }()) {
    auto l = child.wait_for("listening ", kBound);
    if (!l) return;
    std::istringstream words(*l);
    std::string word;
    words >> word >> id >> addr;
  }
  std::vector<std::string> dial(const std::string& clientKey, const std::string& credential) const {
    return {"--key", clientKey, "--id", id, "--addr", addr, "--credential", credential};
  }
};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST_F(ToolDir, CallsAnswerFromTheRouteTableOrAreDenied) {
  SessionServer server(key("s.key"), {});
  ASSERT_FALSE(server.addr.empty()) << server.child.seen();
  struct Case {
    const char* credential;
    const char* path;
    int status;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"sesame", "/status", 0, {"status 200", "{\"ok\":true}", "closed: normal locally: done"}},
      {"sesame", "/missing", 0, {"status 404", "{\"error\":\"no route \\/missing\"}"}},
      {"sesame", "/stream", 0, {"status 404", "{\"error\":\"not available over RPC\"}"}},
      {"guess", "/status", 1, {"error: denied (unauthorized): wrong credential"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.credential) + " " + c.path);
    auto out = runBounded(std::vector<std::string>{"call"} + server.dial(key("c.key"), c.credential) +
                          std::vector<std::string>{"--path", c.path});
    EXPECT_EQ(out.status, c.status) << out.text;
    for (const auto& l : c.lines) EXPECT_NE(out.text.find(l + "\n"), std::string::npos) << l << "\n" << out.text;
  }
  EXPECT_TRUE(server.child.wait_for("link: denied linktool (linktool-client): unauthorized wrong credential", kBound))
      << server.child.seen();
}

TEST_F(ToolDir, RepeatedWrongCredentialsBlockTheSource) {
  SessionServer server(key("s.key"), {"--no-loopback-exemption"});
  ASSERT_FALSE(server.addr.empty()) << server.child.seen();
  auto wrong = std::vector<std::string>{"call"} + server.dial(key("c.key"), "guess");
  for (int i = 1; i <= 10; ++i) {
    auto out = runBounded(wrong);
    EXPECT_EQ(out.status, 1) << i;
    EXPECT_NE(out.text.find("error: denied (unauthorized): wrong credential"), std::string::npos) << i << "\n" << out.text;
  }
  EXPECT_TRUE(server.child.wait_for("link: 127.0.0.1 blocked (Quic) for 300 s after repeated failures (unauthorized)", kBound))
      << server.child.seen();
  // Blocked now, even with the right credential: the server does not answer at all.
  auto out = runBounded(std::vector<std::string>{"call"} + server.dial(key("c.key"), "sesame") +
                        std::vector<std::string>{"--connect-ms", "300"});
  EXPECT_EQ(out.status, 1);
  EXPECT_NE(out.text.find("error: timed out: connect"), std::string::npos) << out.text;
  EXPECT_EQ(out.text.find("status "), std::string::npos) << out.text;
}

TEST_F(ToolDir, MediaTestPrintsBothSidesStatisticsAndTheInputsArrive) {
  SessionServer server(key("s.key"), {"--media", "2"});
  ASSERT_FALSE(server.addr.empty()) << server.child.seen();
  auto out = runBounded(std::vector<std::string>{"media-test"} + server.dial(key("c.key"), "sesame") +
                        std::vector<std::string>{"--seconds", "2"});
  EXPECT_EQ(out.status, 0) << out.text;
  auto statsLine = out.text.find("client: frames ");
  ASSERT_NE(statsLine, std::string::npos) << out.text;
  EXPECT_NE(out.text.substr(statsLine, out.text.find('\n', statsLine) - statsLine).find(" ms"), std::string::npos)
      << out.text;
  EXPECT_NE(out.text.find("closed: "), std::string::npos) << out.text;
  auto serverStats = server.child.wait_for("server: frames ", kBound);
  ASSERT_TRUE(serverStats) << server.child.seen();
  EXPECT_NE(serverStats->find(" rtt "), std::string::npos) << *serverStats;
  auto last = server.child.wait_for("server: sent ", kBound);
  ASSERT_TRUE(last) << server.child.seen();
  unsigned long frames = 0, inputs = 0;
  ASSERT_EQ(std::sscanf(last->c_str(), "server: sent %lu frames, received %lu inputs", &frames, &inputs), 2) << *last;
  EXPECT_GT(frames, 0u);
  EXPECT_GT(inputs, 0u);
  unsigned long got = 0;
  auto received = out.text.find("client: received ");
  ASSERT_NE(received, std::string::npos);
  ASSERT_EQ(std::sscanf(out.text.c_str() + received, "client: received %lu frames", &got), 1);
  EXPECT_GT(got, 0u);
}

TEST_F(ToolDir, ProbePrintsItsReport) {
  SessionServer server(key("s.key"), {});
  ASSERT_FALSE(server.addr.empty()) << server.child.seen();
  auto out = runBounded(std::vector<std::string>{"probe"} + server.dial(key("c.key"), "sesame") +
                        std::vector<std::string>{"--ms", "1000"});
  EXPECT_EQ(out.status, 0) << out.text;
  EXPECT_NE(out.text.find("\"transport\":\"quic\"}"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("\"reason\":\"done\""), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("\"durationMs\":"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("closed: normal locally: done"), std::string::npos) << out.text;
  EXPECT_TRUE(server.child.wait_for("link probe for linktool: 1000 ms on stream", kBound)) << server.child.seen();
}
