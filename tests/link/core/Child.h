#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace kk_link::test {

// A child process whose standard output (and error) is read line by line through a pipe.
// Ended by its own pid if the test does not wait for it.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, copy[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    fd_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  // The next line without its line feed; empty at the end.
  std::string line() { return line_within(-1).value_or(""); }
  // The next line, or nothing at the end or when no whole line came within `seconds`
  // (negative: no bound).
  std::optional<std::string> line_within(double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds < 0 ? 0 : seconds);
    for (;;) {
      if (size_t nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string s = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return s;
      }
      if (fd_ < 0 || eof_) {
        if (buffer_.empty()) return std::nullopt;
        return std::exchange(buffer_, std::string());
      }
      int timeout = -1;
      if (seconds >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0) return std::nullopt;
        timeout = int(left);
      }
      pollfd p{fd_, POLLIN, 0};
      int r = poll(&p, 1, timeout);
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) return std::nullopt;
      char buf[4096];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) eof_ = true;
      else buffer_.append(buf, size_t(n));
    }
  }
  // Reads lines until one contains `text`, within `seconds` in all; every line read so far is
  // kept in seen(). The matching line, or nothing.
  std::optional<std::string> wait_for(const std::string& text, double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      double left = std::chrono::duration<double>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) return std::nullopt;
      auto l = line_within(left);
      if (!l) return std::nullopt;
      seen_ += *l + "\n";
      if (l->find(text) != std::string::npos) return l;
    }
  }
  const std::string& seen() const { return seen_; }
  std::string rest() {
    std::string all;
    while (auto l = line_within(-1)) all += *l + "\n";
    return all;
  }
  int wait() {
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool eof_ = false;
  std::string buffer_;
  std::string seen_;
};

}  // namespace kk_link::test
