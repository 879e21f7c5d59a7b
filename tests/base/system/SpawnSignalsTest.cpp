#include "base/system/SpawnSignals.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

extern char** environ;

namespace kelo {
namespace {

// Blocks SIGTERM and ignores SIGPIPE for the test's lifetime, the way the service runs.
class ServiceLikeSignals {
 public:
  ServiceLikeSignals() {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, &savedMask_);
    savedPipe_ = ::signal(SIGPIPE, SIG_IGN);
  }
  ~ServiceLikeSignals() {
    ::pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr);
    ::signal(SIGPIPE, savedPipe_);
  }

 private:
  sigset_t savedMask_;
  sighandler_t savedPipe_;
};

// The child's blocked and ignored signal sets, as the kernel reports them.
struct ChildSignals {
  uint64_t blocked = ~0ull;
  uint64_t ignored = ~0ull;
};

// Signals 32 and 33 belong to the C library's threads; posix_spawn leaves them ignored in the
// child until exec, and the child's own C library takes them over.
constexpr uint64_t libcSignals = (1ull << 31) | (1ull << 32);

ChildSignals parseStatus(const std::string& status) {
  ChildSignals out;
  auto field = [&](const std::string& name) {
    auto at = status.find(name + ":\t");
    if (at == std::string::npos) return ~0ull;
    at += name.size() + 2;
    return std::stoull(status.substr(at, status.find('\n', at) - at), nullptr, 16) & ~libcSignals;
  };
  out.blocked = field("SigBlk");
  out.ignored = field("SigIgn");
  return out;
}

std::string drain(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

ChildSignals spawnCat(posix_spawnattr_t* attributes) {
  int pipeFDs[2];
  EXPECT_EQ(::pipe(pipeFDs), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFDs[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFDs[0]);
  char program[] = "/bin/cat";
  char path[] = "/proc/self/status";
  char* argv[] = {program, path, nullptr};
  pid_t pid = 0;
  int error = ::posix_spawn(&pid, program, &actions, attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFDs[1]);
  EXPECT_EQ(error, 0);
  std::string status = drain(pipeFDs[0]);
  ::close(pipeFDs[0]);
  int waitStatus = 0;
  ::waitpid(pid, &waitStatus, 0);
  return parseStatus(status);
}

constexpr uint64_t noSignals = 0;

TEST(SpawnSignals, SpawnedChildGetsDefaultMaskAndDispositions) {
  ServiceLikeSignals service;

  // Without the attributes the child inherits the service's mask and ignored SIGPIPE, which
  // is what the attributes exist to undo.
  ChildSignals inherited = spawnCat(nullptr);
  EXPECT_NE(inherited.blocked, noSignals);
  EXPECT_NE(inherited.ignored, noSignals);

  SpawnSignals attributes;
  ChildSignals reset = spawnCat(attributes.get());
  EXPECT_EQ(reset.blocked, noSignals);
  EXPECT_EQ(reset.ignored, noSignals);
}

TEST(SpawnSignals, ForkedChildResetsBeforeExec) {
  ServiceLikeSignals service;
  int pipeFDs[2];
  ASSERT_EQ(::pipe(pipeFDs), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    SpawnSignals::resetInForkedChild();
    ::dup2(pipeFDs[1], STDOUT_FILENO);
    ::execl("/bin/cat", "cat", "/proc/self/status", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipeFDs[1]);
  ChildSignals reset = parseStatus(drain(pipeFDs[0]));
  ::close(pipeFDs[0]);
  int waitStatus = 0;
  ::waitpid(pid, &waitStatus, 0);
  EXPECT_EQ(reset.blocked, noSignals);
  EXPECT_EQ(reset.ignored, noSignals);
}

}  // namespace
}  // namespace kelo
