#include "FakeSignal.h"
#include "TimeScale.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern char** environ;

namespace kelo {

FakeSignal::FakeSignal(const std::string& binary, std::vector<std::string> args) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  args.insert(args.begin(), binary);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  input_ = in[1];
  output_ = out[0];
}

FakeSignal::~FakeSignal() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(input_);
  ::close(output_);
}

void FakeSignal::send(const std::string& line) {
  std::string text = line + "\n";
  ASSERT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

std::optional<Json> FakeSignal::next(const std::string& event) {
  for (;;) {
    size_t end;
    while ((end = buffer_.find('\n')) == std::string::npos) {
      pollfd fd{output_, POLLIN, 0};
      if (::poll(&fd, 1, testing::scaledMillis(10'000)) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(output_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
    Json line = parseJson(buffer_.substr(0, end));
    buffer_.erase(0, end + 1);
    if (line.is_object() && line.value("event", "") == event) return line;
  }
}

}  // namespace kelo
