// The service's resident memory when idle: starts kelo-desk on a private socket, waits until
// it answers, lets it settle and prints VmRSS (and the peak, VmHWM) from /proc.
#include "base/SpawnSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

bool answers(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const char request[] = "GET /status HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
    char buffer[256];
    ok = ::recv(fd, buffer, sizeof buffer, 0) > 0 && std::strncmp(buffer, "HTTP/1.1 ", 9) == 0;
  }
  ::close(fd);
  return ok;
}

std::string statusField(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) {
      auto value = line.substr(name.size() + 1);
      return value.substr(value.find_first_not_of(" \t"));
    }
  }
  return "?";
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  std::string folder = (fs::temp_directory_path() / "kelo-bench-XXXXXX").string();
  if (!::mkdtemp(folder.data())) return 1;
  std::string socketPath = folder + "/k.sock";

  std::string binary = KELO_DESK_BINARY;
  std::string socketFlag = "--socket";
  char* argv[] = {binary.data(), socketFlag.data(), socketPath.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  kelo::SpawnSignals attributes;
  pid_t pid = 0;
  if (::posix_spawn(&pid, binary.c_str(), &actions, attributes.get(), argv, environ) != 0) {
    std::perror("posix_spawn");
    return 1;
  }
  posix_spawn_file_actions_destroy(&actions);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!answers(socketPath)) {
    if (std::chrono::steady_clock::now() > deadline || ::waitpid(pid, nullptr, WNOHANG) == pid) {
      std::fprintf(stderr, "the service did not answer on %s\n", socketPath.c_str());
      ::kill(pid, SIGKILL);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Its periodic watchers have run a few rounds by then.
  std::this_thread::sleep_for(std::chrono::seconds(2));

  std::printf("service idle resident memory: VmRSS %s, peak VmHWM %s\n", statusField(pid, "VmRSS").c_str(),
              statusField(pid, "VmHWM").c_str());

  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  fs::remove_all(folder);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
