#include "ServiceProcess.h"
#include "TimeScale.h"

#include "base/system/SpawnSignals.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace kelo {
ServiceProcess::ServiceProcess(const std::string& binary, const std::vector<std::string>& arguments,
                               const std::vector<std::string>& environment) {
  int input[2];
  int error[2];
  if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(error, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, error[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<std::string> all{binary};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : all) argv.push_back(argument.data());
  argv.push_back(nullptr);

  std::vector<std::string> variables;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view inherited(*entry);
    bool replaced = false;
    for (const auto& added : environment) {
      auto name = added.substr(0, added.find('=') + 1);
      if (inherited.starts_with(name)) replaced = true;
    }
    if (!replaced) variables.emplace_back(inherited);
  }
  variables.insert(variables.end(), environment.begin(), environment.end());
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  SpawnSignals attributes;
  int spawned = ::posix_spawn(&pid_, binary.c_str(), &actions, attributes.get(), argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ::close(error[1]);
  stdinFD_ = input[1];
  stderrFD_ = error[0];
  if (spawned != 0) {
    pid_ = -1;
    ::close(stdinFD_);
    ::close(stderrFD_);
    throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(spawned));
  }
  if (::pipe2(wakeFDs_, O_CLOEXEC) != 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(stdinFD_);
    ::close(stderrFD_);
    throw std::runtime_error("pipe failed");
  }
  drainer_ = std::thread([this] { drain(); });
}

// Ends on the pipe's end or on the destructor's wake-up: a grandchild that inherited standard
// error may hold the pipe open after the process itself is gone.
void ServiceProcess::drain() {
  char buffer[4096];
  while (true) {
    pollfd ready[2] = {{stderrFD_, POLLIN, 0}, {wakeFDs_[0], POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready[1].revents != 0) break;
    ssize_t n = ::read(stderrFD_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    stderr_.append(buffer, static_cast<size_t>(n));
    grown_.notify_all();
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  grown_.notify_all();
}

ServiceProcess::~ServiceProcess() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  char wake = 0;
  while (::write(wakeFDs_[1], &wake, 1) < 0 && errno == EINTR) {
  }
  drainer_.join();
  ::close(wakeFDs_[0]);
  ::close(wakeFDs_[1]);
  if (stdinFD_ >= 0) ::close(stdinFD_);
  ::close(stderrFD_);
#if defined(KELO_TSAN)
  auto report = stderr_.find("WARNING: ThreadSanitizer:");
  if (report != std::string::npos) {
    ADD_FAILURE() << "the service process reported a race:\n" << stderr_.substr(report);
  }
#endif
}

bool ServiceProcess::waitForLine(const std::string& text, int silenceMillis) {
  return waitForLines({text}, silenceMillis);
}

bool ServiceProcess::waitForLines(const std::vector<std::string>& texts, int silenceMillis) {
  std::unique_lock lock(mutex_);
  std::vector<bool> found(texts.size(), false);
  size_t left = texts.size();
  while (true) {
    size_t end;
    while ((end = stderr_.find('\n', scanned_)) != std::string::npos) {
      std::string_view line(stderr_.data() + scanned_, end - scanned_);
      scanned_ = end + 1;
      for (size_t i = 0; i < texts.size(); ++i) {
        if (!found[i] && line.find(texts[i]) != std::string_view::npos) {
          found[i] = true;
          --left;
        }
      }
      if (left == 0) return true;
    }
    if (ended_) return false;
    size_t seen = stderr_.size();
    if (!grown_.wait_for(lock, std::chrono::milliseconds(testing::scaledMillis(silenceMillis)),
                         [&] { return ended_ || stderr_.size() != seen; })) {
      return false;
    }
  }
}

void ServiceProcess::closeStdin() {
  if (stdinFD_ >= 0) ::close(stdinFD_);
  stdinFD_ = -1;
}

void ServiceProcess::signal(int signal) { ::kill(pid_, signal); }

int ServiceProcess::wait() {
  if (exited_) return status_;
  int raw = 0;
  pid_t done = 0;
  {
    // Until the output ends, or 30 s pass without a line. A process that is gone gets a
    // second for its last lines: a grandchild that inherited standard error may hold the
    // pipe open long after.
    std::unique_lock lock(mutex_);
    auto quietSince = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> goneAt;
    while (!ended_) {
      size_t seen = stderr_.size();
      grown_.wait_for(lock, std::chrono::milliseconds(50), [&] { return ended_ || stderr_.size() != seen; });
      auto now = std::chrono::steady_clock::now();
      if (stderr_.size() != seen) quietSince = now;
      if (!done) {
        done = ::waitpid(pid_, &raw, WNOHANG);
        if (done < 0) done = 0;
        if (done) goneAt = now;
      }
      if (goneAt && now - *goneAt >= testing::scaled(std::chrono::seconds(1))) break;
      if (now - quietSince >= testing::scaled(std::chrono::seconds(30))) break;
    }
  }
  // A process that neither ends nor speaks for a minute is hung: kill it, so the test fails
  // with 137 instead of waiting forever.
  auto giveUp = std::chrono::steady_clock::now() + testing::scaled(std::chrono::seconds(30));
  while (!done) {
    done = ::waitpid(pid_, &raw, WNOHANG);
    if (done < 0 && errno == EINTR) {
      done = 0;
      continue;
    }
    if (done != 0 || std::chrono::steady_clock::now() >= giveUp) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    std::fprintf(stderr, "kelo-desk %d did not exit; killing it\n", int(pid_));
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  exited_ = true;
  status_ = WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : WEXITSTATUS(raw);
  return status_;
}

std::vector<std::string> ServiceProcess::messages() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  size_t start = 0;
  size_t end;
  while ((end = stderr_.find('\n', start)) != std::string::npos) {
    std::string line = stderr_.substr(start, end - start);
    auto prefixEnd = line.find("]: ");
    out.push_back(prefixEnd == std::string::npos ? line : line.substr(prefixEnd + 3));
    start = end + 1;
  }
  return out;
}

}  // namespace kelo
