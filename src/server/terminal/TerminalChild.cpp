#include "server/terminal/TerminalChild.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kelo {
namespace {

// Through syscall(): this C library's <sys/pidfd.h> declares the wrappers without C linkage.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int sendSignal(int pidfd, int number) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, number, nullptr, 0)); }

}  // namespace

int32_t exitCode(int status) {
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 0;
}

std::shared_ptr<TerminalChild> TerminalChild::adopt(pid_t pid, std::shared_ptr<SerialExecutor> executor,
                                                    std::function<void(int32_t)> onExit) {
  int pidfd = openPidfd(pid);
  if (pidfd < 0) throw std::system_error(errno, std::generic_category(), "pidfd_open");
  auto child = std::make_shared<TerminalChild>(Token{}, pid, pidfd, executor, std::move(onExit));
  child->self_ = child;
  std::weak_ptr<TerminalChild> weak = child;
  child->watch_ = ReadinessWatcher::shared().watch(pidfd, executor, [weak] {
    if (auto self = weak.lock()) self->exited();
  });
  return child;
}

TerminalChild::~TerminalChild() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

void TerminalChild::signal(int number) {
  executor_->async([self = shared_from_this(), number] { self->signalNow(number); });
}

void TerminalChild::signalLater(Clock& clock, double delay, int number) {
  std::weak_ptr<TerminalChild> weak = weak_from_this();
  clock.schedule(clock.now() + delay, [weak, number] {
    if (auto self = weak.lock()) self->signal(number);
  });
}

void TerminalChild::dropExitCallback() {
  executor_->async([self = shared_from_this()] { self->onExit_ = nullptr; });
}

void TerminalChild::signalNow(int number) {
  if (reaped_) return;
  ::kill(-pid_, number);
  sendSignal(pidfd_, number);
}

void TerminalChild::exited() {
  if (reaped_) return;
  int status = 0;
  pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
  if (reaped == 0) return;  // not yet: the descriptor stays watched
  int32_t code = reaped == pid_ ? exitCode(status) : 0;
  reaped_ = true;
  watch_->cancel();
  auto onExit = std::move(onExit_);
  onExit_ = nullptr;
  if (onExit) onExit(code);
  // Let go of ourselves last: whoever still holds us keeps us, else we end here.
  auto keep = std::move(self_);
}

}  // namespace kelo
