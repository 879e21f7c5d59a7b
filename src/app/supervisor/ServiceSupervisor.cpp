#include "app/supervisor/ServiceSupervisor.h"

#include "app/AppError.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace kelo {
namespace {

std::string wholeSeconds(double seconds) { return std::to_string(static_cast<int64_t>(seconds)); }

}  // namespace

ServiceSupervisor::ServiceSupervisor(MainLoop& loop, ChildProcesses& children, std::string executable,
                                     std::string socketPath, const LogFile& log,
                                     std::function<Environment()> environment)
    : loop_(loop),
      children_(children),
      executable_(std::move(executable)),
      socketPath_(std::move(socketPath)),
      log_(log),
      environment_(std::move(environment)),
      startedAt_(loop.now()),
      self_(std::make_shared<ServiceSupervisor*>(this)) {}

ServiceSupervisor::~ServiceSupervisor() {
  cancelTimer();
  closeStdin();
}

std::vector<std::string> ServiceSupervisor::arguments() const {
  return {"--socket", socketPath_, "--exit-on-stdin-eof", "--remote"};
}

Environment ServiceSupervisor::childEnvironment() const {
  Environment environment = environment_();
  if (!environmentValue(environment, "KELO_LINK_TRACE")) {
    environment["KELO_LINK_TRACE"] = (std::filesystem::path(log_.path()).parent_path() / "link-trace").string();
  }
  return environment;
}

void ServiceSupervisor::setState(ServiceState state) {
  state_ = state;
  if (onChange) onChange();
}

void ServiceSupervisor::cancelTimer() {
  if (restartTimer_) loop_.cancel(*restartTimer_);
  restartTimer_.reset();
}

void ServiceSupervisor::closeStdin() {
  if (stdinWrite_ >= 0) ::close(stdinWrite_);
  stdinWrite_ = -1;
}

void ServiceSupervisor::start() {
  if (shuttingDown_ || process_) return;
  cancelTimer();
  int pipe[2];
  try {
    // Both ends close on exec: the child gets the read end as its standard input by dup2, and
    // no other child may inherit the write end, or the service would never see its EOF.
    if (::pipe2(pipe, O_CLOEXEC) != 0) throw systemError("pipe", errno);
    ChildSpec spec{executable_, arguments(), childEnvironment(), pipe[0], log_.fd()};
    uint64_t serial = nextSerial_++;
    std::weak_ptr<ServiceSupervisor*> weak = self_;
    MainLoop* loop = &loop_;
    pid_t pid;
    try {
      pid = children_.launch(spec, [weak, loop, serial](int status, bool signalled) {
        loop->post([weak, serial, status, signalled] {
          if (auto self = weak.lock()) (*self)->exited(serial, status, signalled);
        });
      });
    } catch (...) {
      ::close(pipe[0]);
      ::close(pipe[1]);
      throw;
    }
    ::close(pipe[0]);
    process_ = Child{serial, pid};
    stdinWrite_ = pipe[1];
    startedAt_ = loop_.now();
    log_.write("service started (pid " + std::to_string(pid) + ")");
    setState(ServiceState::running(pid, startedAt_));
  } catch (const std::exception& error) {
    log_.write(std::string("cannot start the service: ") + error.what());
    lastExit_ = error.what();
    schedule(policy_.backOff());
  }
}

void ServiceSupervisor::exited(uint64_t serial, int status, bool signalled) {
  if (!process_ || process_->serial != serial) return;
  double uptime = loop_.now() - startedAt_;
  process_.reset();
  closeStdin();
  std::string description = (signalled ? "killed by signal " : "exit code ") + std::to_string(status);
  if (stopping_ && stopping_->serial == serial) {
    std::function<void()> then = std::move(stopping_->then);
    stopping_.reset();
    log_.write("service ended (" + description + ") as asked");
    setState(ServiceState::idle());
    if (then) then();
    return;
  }
  if (shuttingDown_) return;
  lastExit_ = description;
  double delay = policy_.delay(signalled ? std::nullopt : std::optional<int32_t>(status), uptime);
  if (delay != 0) {
    log_.write("service ended (" + description + ") after " + wholeSeconds(uptime) + " s; next start in " +
               wholeSeconds(delay) + " s");
  } else {
    log_.write("service ended (" + description + ") after " + wholeSeconds(uptime) + " s; starting a fresh one");
  }
  schedule(delay);
}

void ServiceSupervisor::schedule(double seconds) {
  if (seconds <= 0) {
    start();
    return;
  }
  setState(ServiceState::waiting(loop_.now() + seconds));
  cancelTimer();
  std::weak_ptr<ServiceSupervisor*> weak = self_;
  restartTimer_ = loop_.after(seconds, [weak] {
    if (auto self = weak.lock()) {
      (*self)->restartTimer_.reset();
      (*self)->start();
    }
  });
}

void ServiceSupervisor::restart(const std::string& reason, bool userAsked) {
  if (shuttingDown_) return;
  if (userAsked) policy_.reset();
  log_.write("restarting the service: " + reason);
  if (process_) {
    std::weak_ptr<ServiceSupervisor*> weak = self_;
    terminate([weak] {
      if (auto self = weak.lock()) (*self)->start();
    });
  } else {
    start();
  }
}

void ServiceSupervisor::terminate(std::function<void()> then) {
  if (stopping_ || !process_) return;
  Child child = *process_;
  stopping_ = Stop{child.serial, std::move(then)};
  children_.signal(child.pid, SIGTERM);
  std::weak_ptr<ServiceSupervisor*> weak = self_;
  loop_.after(5, [weak, child] {
    auto self = weak.lock();
    if (!self) return;
    ServiceSupervisor& supervisor = **self;
    if (supervisor.stopping_ && supervisor.stopping_->serial == child.serial && supervisor.children_.running(child.pid)) {
      supervisor.log_.write("the service did not stop within 5 s; killing it");
      supervisor.children_.signal(child.pid, SIGKILL);
    }
  });
}

void ServiceSupervisor::shutdown(double timeout) {
  shuttingDown_ = true;
  cancelTimer();
  if (!process_) return;
  Child child = *process_;
  stopping_ = Stop{child.serial, [] {}};
  children_.signal(child.pid, SIGTERM);
  closeStdin();
  if (!children_.waitForExit(child.pid, timeout)) {
    children_.signal(child.pid, SIGKILL);
    children_.waitForExit(child.pid, 0.5);
  }
  log_.write("service stopped");
}

}  // namespace kelo
