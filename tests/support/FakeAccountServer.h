#pragma once

// Header-only, so that tests and benchmarks share it.

#include "base/text/Json.h"
#include "TimeScale.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace kelo {

// kelo-fake-account-server started by a test on a port of its own, ended by pid. Its origin
// is known once it printed "listening PORT".
class FakeAccountServer {
 public:
  explicit FakeAccountServer(const std::string& binary, std::vector<std::string> arguments = {}) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args{binary};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int spawned = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
      close(out[0]);
      pid_ = -1;
      throw std::runtime_error("cannot start " + binary);
    }
    output_ = out[0];
    std::string seen;
    auto until = std::chrono::steady_clock::now() + testing::scaled(std::chrono::seconds(10));
    while (seen.find("join key ") == std::string::npos || seen.back() != '\n') {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd fd{output_, POLLIN, 0};
      char buffer[512];
      ssize_t n = left.count() > 0 && poll(&fd, 1, int(left.count())) > 0 ? read(output_, buffer, sizeof buffer) : 0;
      if (n <= 0) throw std::runtime_error("the fake account server did not start: " + seen);
      seen.append(buffer, size_t(n));
    }
    size_t at = seen.find("listening ");
    port = std::stoi(seen.substr(at + 10));
    size_t key = seen.find("join key ");
    joinKey = seen.substr(key + 9, seen.find('\n', key) - key - 9);
  }
  ~FakeAccountServer() { stop(); }
  FakeAccountServer(const FakeAccountServer&) = delete;
  FakeAccountServer& operator=(const FakeAccountServer&) = delete;

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (output_ >= 0) close(output_);
    output_ = -1;
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  int port = 0;
  std::string joinKey;

 private:
  pid_t pid_ = -1;
  int output_ = -1;
};

}  // namespace kelo
