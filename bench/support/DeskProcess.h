#pragma once

// kelo-desk as a benchmark runs it: started on a private socket in a folder of its own, its
// standard error dropped, its figures read from /proc, ended by pid. Header-only, as the
// benchmarks that start the service link nothing of it.

#include "base/system/SpawnSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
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
#include <vector>

extern char** environ;

// A connected stream socket to the Unix socket at `path`, or -1.
inline int connectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

class DeskProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // Makes the folder; `start` starts the service in it.
  DeskProcess() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelo-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data())) folder_ = pattern;
  }
  // Kills a service still running; the folder goes with everything in it.
  ~DeskProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  DeskProcess(const DeskProcess&) = delete;
  DeskProcess& operator=(const DeskProcess&) = delete;

  // Where the benchmark may put files for the service (a scene); empty when it could not be made.
  const std::string& folder() const { return folder_; }
  std::string socket() const { return folder_ + "/k.sock"; }
  pid_t pid() const { return pid_; }
  Clock::time_point startedAt() const { return startedAt_; }

  // `binary --socket socket()` with this process's environment, each of `environment`
  // ("NAME=value") replacing a variable of that name. False when it could not start.
  bool start(const std::string& binary, const std::vector<std::string>& environment = {}) {
    if (folder_.empty()) return false;
    std::vector<std::string> entries = environment;
    for (char** entry = environ; *entry; ++entry) {
      const std::string text = *entry;
      const std::string name = text.substr(0, text.find('=') + 1);
      bool replaced = false;
      for (const auto& given : environment) replaced = replaced || given.rfind(name, 0) == 0;
      if (!replaced) entries.push_back(text);
    }
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = binary, flag = "--socket", path = socket();
    char* argv[] = {program.data(), flag.data(), path.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    kelo::SpawnSignals attributes;
    startedAt_ = Clock::now();
    const int failed = ::posix_spawn(&pid_, program.c_str(), &actions, attributes.get(), argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
      pid_ = -1;
      std::fprintf(stderr, "posix_spawn %s: %s\n", program.c_str(), std::strerror(failed));
      return false;
    }
    return true;
  }

  // Waits until GET /status answers 200, at most `limit` from the start; false when it did
  // not or the service ended.
  bool waitUntilAnswering(std::chrono::seconds limit = std::chrono::seconds(20)) {
    while (!answersStatus()) {
      if (Clock::now() > startedAt_ + limit || ::waitpid(pid_, nullptr, WNOHANG) == pid_) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Ends the service with SIGTERM: true when it exited with status 0.
  bool stop() {
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // A number of the service's /proc status ("VmRSS", "RssAnon", "VmHWM" in kB, "Threads"), or
  // -1 when there is none.
  long status(const std::string& name) const {
    std::ifstream file("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(file, line);)
      if (line.rfind(name + ":", 0) == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    return -1;
  }

 private:
  bool answersStatus() const {
    int fd = connectUnix(socket());
    if (fd < 0) return false;
    timeval guard{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    static const std::string request = "GET /status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char head[16] = {};
    size_t got = 0;
    for (ssize_t n; got < sizeof head - 1 && (n = ::recv(fd, head + got, sizeof head - 1 - got, 0)) > 0;)
      got += static_cast<size_t>(n);
    ::close(fd);
    return std::strncmp(head, "HTTP/1.1 200 ", 13) == 0;
  }

  std::string folder_;
  pid_t pid_ = -1;
  Clock::time_point startedAt_ = Clock::now();
};
