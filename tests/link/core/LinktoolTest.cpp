#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "Child.h"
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
  Output out;
  FILE* p = popen((kTool + " " + args + " 2>&1").c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.text.append(buf, n);
  int st = pclose(p);
  out.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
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
  EXPECT_EQ(server.wait(), 0);
  std::string rest = server.rest();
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
