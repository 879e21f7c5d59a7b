// The service binary from outside: start-up and exit statuses, the socket file's life.
#include "base/text/Json.h"
#include "support/ServiceProcess.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace kelo {
namespace {

namespace fs = std::filesystem;

const std::string binary = KELO_BINARY_DIR "/src/main/kelo-desk";
const std::string usageLine = "usage: kelo-desk --socket <path> [--exit-on-stdin-eof] [--remote]";
// Where no disclaimed spawn exists the service runs in its process without a word about it.
bool saysHowItRuns(const std::vector<std::string>& messages) {
  return std::any_of(messages.begin(), messages.end(),
                     [](const std::string& line) { return line.starts_with("running "); });
}

struct TempFolder {
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "kelo-svc-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::permissions(path, fs::perms::owner_all, ignored);
    fs::remove_all(path, ignored);
  }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
  fs::path path;
};

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// One request over the socket; the whole reply, or "" when nobody listens.
std::string request(const std::string& socketPath, const std::string& target) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = addressOf(socketPath);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "";
  }
  std::string head = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string reply;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return reply;
}

std::string bodyOf(const std::string& reply) {
  auto end = reply.find("\r\n\r\n");
  return end == std::string::npos ? "" : reply.substr(end + 4);
}

bool isSocket(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// A socket file at `path` bound by the test itself; `listening` decides whether it accepts.
struct ForeignSocket {
  ForeignSocket(const std::string& path, bool listening) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = addressOf(path);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind");
    if (listening) ::listen(fd, 4);
  }
  ~ForeignSocket() { ::close(fd); }
  int fd;
};

// The last lines, leaving out the local-user watch's: it logs from its own queue, at a moment
// of its own relative to the lines of the exit paths.
std::vector<std::string> tail(std::vector<std::string> lines, size_t count) {
  std::erase_if(lines, [](const std::string& line) { return line.rfind("input-elsewhere: ", 0) == 0; });
  if (lines.size() <= count) return lines;
  return {lines.end() - static_cast<long>(count), lines.end()};
}

TEST(ServiceStartup, StatusAndMessagesForEachCommandLine) {
  TempFolder folder;
  std::string regularFile = folder / "notes.txt";
  std::ofstream(regularFile) << "keep me";
  std::string missing = folder / "missing/k.sock";
  std::string longPath = folder / std::string(104 - (folder.path.string().size() + 1), 'p');
  ASSERT_EQ(longPath.size(), 104u);

  const std::string noDisplay =
      "kelo-desk: no graphical session (Cannot open display: ); run the service with --socket PATH";
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::vector<std::string> lastMessages;
  };
  const Case cases[] = {
      // The tray app, here without a display.
      {{}, 1, {noDisplay}},
      {{"--app"}, 1, {noDisplay}},
      {{"-psn_0_42", "--app"}, 1, {noDisplay}},
      {{"--socket"}, 2, {"--socket <path> is required", usageLine}},
      {{"--socket", ""}, 2, {"--socket <path> is required", usageLine}},
      {{"--exit-on-stdin-eof"}, 2, {"--socket <path> is required", usageLine}},
      {{"--socket", folder / "k.sock", "--verbose"}, 2, {"unknown argument --verbose", usageLine}},
      {{"--app", "--socket", folder / "k.sock"}, 2, {"unknown argument --app", usageLine}},
      {{"--socket", missing}, 1, {"cannot listen on " + missing + ": bind: No such file or directory"}},
      {{"--socket", regularFile}, 1, {"cannot listen on " + regularFile + ": bind: Address already in use"}},
      {{"--socket", longPath}, 1, {"cannot listen on " + longPath + ": socket path too long"}},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.arguments) shown += "[" + a + "]";
    ServiceProcess service(binary, c.arguments,
                           {"KELO_HOME=" + folder / "home", "DISPLAY=", "WAYLAND_DISPLAY="});
    EXPECT_EQ(service.wait(), c.status) << shown;
    EXPECT_EQ(tail(service.messages(), c.lastMessages.size()), c.lastMessages) << shown;
  }
  std::ifstream kept(regularFile);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
}

TEST(ServiceStartup, UnwritableFolderCannotListen) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
  TempFolder folder;
  fs::permissions(folder.path, fs::perms::owner_read | fs::perms::owner_exec);
  std::string path = folder / "k.sock";
  ServiceProcess service(binary, {"--socket", path});
  EXPECT_EQ(service.wait(), 1);
  EXPECT_EQ(tail(service.messages(), 1),
            std::vector<std::string>{"cannot listen on " + path + ": bind: Permission denied"});
}

TEST(ServiceStartup, ListensPrivatelyForEachAcceptedCommandLine) {
  TempFolder folder;
  std::string path = folder / "k.sock";
  const std::vector<std::string> cases[] = {
      {"--socket", path},
      {"--socket", folder / "other.sock", "--socket", path},
      {"--remote", "--socket", path},
      {"--socket", path, "--remote", "--no-link"},
      {"--socket", path, "--exit-on-stdin-eof", "--no-link"},
  };
  for (const auto& arguments : cases) {
    ServiceProcess service(binary, arguments);
    ASSERT_TRUE(service.waitForLine("listening on " + path)) << arguments.back();
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(bodyOf(request(path, "/nope")), R"({"error":"no such endpoint \/nope"})");
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 0);
    EXPECT_FALSE(fs::exists(folder / "other.sock"));
  }
}

TEST(ServiceStartup, RemoteRoutesFollowTheRemoteSwitch) {
  TempFolder folder;
  std::string path = folder / "k.sock";
  {
    ServiceProcess service(binary, {"--socket", path});
    ASSERT_TRUE(service.waitForLine("listening on"));
    EXPECT_EQ(bodyOf(request(path, "/remote")), R"j({"error":"remote access is not on in this process (no --remote)"})j");
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 0);
  }
  std::string serverId;
  for (int run = 0; run < 2; ++run) {
    ServiceProcess service(binary, {"--socket", path, "--remote"});
    ASSERT_TRUE(service.waitForLine("listening on"));
    Json status = parseJson(bodyOf(request(path, "/remote")));
    EXPECT_EQ(status["enabled"], true);
    EXPECT_EQ(status["listening"], false);
    EXPECT_EQ(status["pairing"], nullptr);
    EXPECT_EQ(status["fingerprint"].get<std::string>().size(), 71u);
    ASSERT_EQ(status["serverId"].get<std::string>().size(), 22u);
    // A restart keeps the id.
    if (run == 1) {
      EXPECT_EQ(status["serverId"], serverId);
    }
    serverId = status["serverId"];
    struct stat info {};
    ASSERT_EQ(::stat((folder / "remote.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 0);
  }
}

TEST(ServiceExit, SignalsEndInOrderAndRemoveTheSocket) {
  for (int signal : {SIGTERM, SIGINT}) {
    TempFolder folder;
    std::string path = folder / "k.sock";
    ServiceProcess service(binary, {"--socket", path});
    ASSERT_TRUE(service.waitForLine("listening on " + path));
    service.signal(signal);
    EXPECT_EQ(service.wait(), 0) << strsignal(signal);
    EXPECT_FALSE(fs::exists(path)) << strsignal(signal);
    EXPECT_FALSE(saysHowItRuns(service.messages())) << strsignal(signal);
  }
}

// The encoder measurement at start opens and closes encoders of libraries that keep a little
// memory for ever; a sanitizer build must still end with the exact status afterwards.
TEST(ServiceExit, StatusStaysExactAfterTheEncodersWereMeasured) {
  TempFolder folder;
  std::string path = folder / "k.sock";
  ServiceProcess service(binary, {"--socket", path});
  // Measuring x265 at 1080p takes long in a sanitizer build on a loaded machine.
  ASSERT_TRUE(service.waitForLine("video: hevc encode", 240'000));
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(), 0);
  EXPECT_FALSE(fs::exists(path));
}

TEST(ServiceStartup, OnlyExactlyOneMarksTheDisclaimedChild) {
  struct Case {
    std::string value;
    std::optional<std::string> firstMessage;  // none: no line about it
  };
  const Case cases[] = {
      {"1", "running as disclaimed child (responsible for its own permission grants)"},
      {"true", std::nullopt},
      {"", std::nullopt},
  };
  TempFolder folder;
  std::string path = folder / "k.sock";
  for (const auto& c : cases) {
    ServiceProcess service(binary, {"--socket", path}, {"KELO_DISCLAIMED=" + c.value});
    ASSERT_TRUE(service.waitForLine("listening on " + path)) << c.value;
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 0);
    if (c.firstMessage) {
      EXPECT_EQ(service.messages().front(), *c.firstMessage) << c.value;
    } else {
      EXPECT_FALSE(saysHowItRuns(service.messages())) << c.value;
    }
  }
}

TEST(ServiceExit, EndOfStandardInputEndsOnlyWhenAsked) {
  TempFolder folder;
  std::string path = folder / "k.sock";
  {
    ServiceProcess service(binary, {"--socket", path, "--exit-on-stdin-eof"});
    ASSERT_TRUE(service.waitForLine("listening on " + path));
    service.closeStdin();
    EXPECT_EQ(service.wait(), 0);
    // Said once; a line another thread was writing (the encoder measurement's) may follow it.
    auto messages = service.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "stdin closed, exiting"), 1);
    EXPECT_FALSE(fs::exists(path));
  }
  {
    ServiceProcess service(binary, {"--socket", path});
    ASSERT_TRUE(service.waitForLine("listening on " + path));
    service.closeStdin();
    EXPECT_NE(request(path, "/nope"), "");
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 0);
  }
}

TEST(ServiceExit, SignalAndEndOfInputTogetherEndOnceWithTheSocketGone) {
  TempFolder folder;
  std::string path = folder / "k.sock";
  ServiceProcess service(binary, {"--socket", path, "--exit-on-stdin-eof"});
  ASSERT_TRUE(service.waitForLine("listening on " + path));
  service.closeStdin();
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(), 0);
  EXPECT_FALSE(fs::exists(path));
}

TEST(ServiceExit, SecondInstanceLeavesTheLiveSocketAlone) {
  TempFolder folder;
  std::string path = folder / "k.sock";
  ServiceProcess first(binary, {"--socket", path});
  ASSERT_TRUE(first.waitForLine("listening on " + path));

  ServiceProcess second(binary, {"--socket", path});
  EXPECT_EQ(second.wait(), 1);
  EXPECT_EQ(tail(second.messages(), 1),
            std::vector<std::string>{"cannot listen on " + path + ": bind: Address already in use"});

  EXPECT_TRUE(isSocket(path));
  EXPECT_NE(request(path, "/nope"), "");
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
  EXPECT_FALSE(fs::exists(path));
}

TEST(ServiceExit, StaleSocketIsReplaced) {
  TempFolder folder;
  std::string path = folder / "k.sock";
  { ForeignSocket stale(path, false); }
  ASSERT_TRUE(isSocket(path));
  ServiceProcess service(binary, {"--socket", path});
  ASSERT_TRUE(service.waitForLine("listening on " + path));
  EXPECT_NE(request(path, "/nope"), "");
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(), 0);
}

TEST(ServiceExit, SocketThatReplacedOursSurvivesTheExit) {
  TempFolder folder;
  std::string path = folder / "k.sock";
  ServiceProcess service(binary, {"--socket", path, "--exit-on-stdin-eof"});
  ASSERT_TRUE(service.waitForLine("listening on " + path));
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ForeignSocket other(path, true);

  service.closeStdin();
  EXPECT_EQ(service.wait(), 0);
  EXPECT_TRUE(isSocket(path));
}

}  // namespace
}  // namespace kelo
