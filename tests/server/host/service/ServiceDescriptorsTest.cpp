// The service and its limit on open descriptors: it raises the soft limit to the hard one at
// start, and more idle local connections than it has descriptors for cost it one log line,
// not its life; it answers again once they close.

#include "support/ServiceProcess.h"
#include "support/TempFolder.h"
#include "support/UnixHTTP.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kelo {
namespace {

namespace fs = std::filesystem;

const std::string binary = KELO_BINARY_DIR "/src/main/kelo-desk";

std::vector<std::string> environment(const std::string& home) {
  return {"HOME=" + home, "KELO_HOME=" + home, "XDG_RUNTIME_DIR=" + home, "KELO_PLATFORM=virtual",
          "KELO_AUDIO_BACKEND=virtual", "KELO_VIRTUAL_SCENE="};
}

// "Max open files" of /proc/<pid>/limits: soft and hard.
std::pair<std::string, std::string> openFilesLimit(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream words(line.substr(14));
    std::string soft, hard;
    words >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

size_t openDescriptors(pid_t pid) {
  auto entries = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd");
  return static_cast<size_t>(std::distance(fs::begin(entries), fs::end(entries)));
}

// The CPU seconds the process's thread named `name` has used so far; -1 when there is none.
double cpuSeconds(pid_t pid, const std::string& name) {
  std::string task;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::string comm;
    std::getline(std::ifstream(entry.path() / "comm"), comm);
    if (comm == name) task = entry.path();
  }
  if (task.empty()) return -1;
  std::ifstream stat(task + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  // utime and stime are the 14th and 15th fields; the state (3rd) comes first here.
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

TEST(ServiceDescriptors, SoftLimitIsRaisedToTheHardOneAtStart) {
  if (!fs::exists(binary)) GTEST_SKIP() << binary << " is not built";
  TempFolder home("kelo-fds");
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max <= 256) GTEST_SKIP() << "the hard limit here is too low to tell a raise";
  // The child inherits the limit it is spawned with.
  rlimit lowered{256, mine.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  ServiceProcess service(binary, {"--socket", home / "k.sock"}, environment(home.path));
  ::setrlimit(RLIMIT_NOFILE, &mine);
  ASSERT_TRUE(service.waitForLine("listening on "));
  auto [soft, hard] = openFilesLimit(service.pid());
  EXPECT_EQ(soft, hard);
  EXPECT_EQ(hard, mine.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(mine.rlim_max));
}

TEST(ServiceDescriptors, IdleConnectionsPastTheLimitCostOneLineNotTheService) {
#if defined(KELO_SANITIZE)
  // The sanitizers' runtime opens descriptors of its own (a pipe to check memory it reads), so
  // with every descriptor taken its checks misfire rather than the server's code.
  GTEST_SKIP() << "AddressSanitizer's runtime needs free descriptors of its own";
#endif
  if (!fs::exists(binary)) GTEST_SKIP() << binary << " is not built";
  TempFolder home("kelo-fds");
  const std::string socket = home / "k.sock";
  ServiceProcess service(binary, {"--socket", socket}, environment(home.path));
  ASSERT_TRUE(service.waitForLine("listening on " + socket));
  // Room for a few dozen connections beyond what the service holds open at rest.
  rlim_t limit = openDescriptors(service.pid()) + 32;
  rlimit lowered{limit, limit};
  ASSERT_EQ(::prlimit(service.pid(), RLIMIT_NOFILE, &lowered, nullptr), 0) << std::strerror(errno);

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  const std::string pressure = std::string("http: accept: ") + std::strerror(EMFILE);
  auto pressed = [&] {
    for (const auto& line : service.messages())
      if (line.rfind(pressure, 0) == 0) return true;
    return false;
  };
  // Idle clients until the service has no descriptor left for the next: a connect that finds
  // the backlog full is refused at once (non-blocking) and tried again once the service took
  // some in.
  std::vector<int> idle;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !pressed() && std::chrono::steady_clock::now() < until;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      idle.push_back(fd);
    } else {
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ASSERT_TRUE(pressed());
  double cpuAtStart = cpuSeconds(service.pid(), "kelo-accept");
  ASSERT_GE(cpuAtStart, 0);
  // The service answers its idle clients after its 10 s receive time-out: the accept loop was
  // short of descriptors all that while.
  pollfd first{idle.front(), POLLIN, 0};
  ASSERT_EQ(::poll(&first, 1, 60'000), 1);
  // The accept thread rested between its tries rather than spinning on them.
  EXPECT_LT(cpuSeconds(service.pid(), "kelo-accept") - cpuAtStart, 2.0);
  for (int fd : idle) ::close(fd);

  UnixHTTPReply status = unixHTTP(socket, "GET", "/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(::kill(service.pid(), 0), 0);
  std::string all;
  size_t pressureLines = 0;
  for (const auto& line : service.messages()) {
    all += line + "\n";
    if (line.rfind(pressure, 0) == 0) ++pressureLines;
  }
  EXPECT_EQ(pressureLines, 1u) << all;
  EXPECT_EQ(all.find("accept failed"), std::string::npos) << all;
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(), 0);
}

}  // namespace
}  // namespace kelo
