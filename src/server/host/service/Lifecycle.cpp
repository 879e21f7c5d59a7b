#include "server/host/service/Lifecycle.h"

#include "base/async/Completion.h"
#include "base/Log.h"
#include "base/async/SerialQueue.h"
#include "server/remote/LinkServer.h"
#include "server/remote/RemoteAccess.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#if defined(KELO_SANITIZE)
#include <sanitizer/lsan_interface.h>
#endif

namespace kelo::Lifecycle {
namespace {

// One deadline for every goodbye of remote access: both mappings of the listener, the
// signalling server's close and the phones' sessions.
constexpr double exitRemoteTimeout = 2.0;

std::mutex exitLock;
bool exiting = false;  // guarded by exitLock

// Set once by install(), before the threads that read it exist.
std::function<void()>& socketRemover() {
  static std::function<void()> remover;
  return remover;
}

sigset_t exitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

void removeSocketFile() {
  if (auto& remover = socketRemover()) remover();
}

// Whether an exit was under way already; from now on one is.
bool markExiting() {
  std::lock_guard guard(exitLock);
  return std::exchange(exiting, true);
}

[[noreturn]] void orderlyExit(int status) {
  // The router would keep forwarding the link ports to nothing until the leases ran out, the
  // signalling server and the phones would see cut connections. The goodbyes run on a thread
  // of their own, so that a peer that never answers (or a lock held by the exiting thread)
  // costs the exit the deadline and no more.
  auto finished = std::make_shared<DoneSignal>();
  std::thread([finished] {
    auto done = afterAll(2, [finished] { finished->set(); });
    if (auto access = RemoteAccess::current())
      access->stop(done);
    else
      done();
    // A listener outside the coordinator (authority mode) leaves its sessions to the exit.
    if (auto link = LinkServer::current()) link->prepareForExit(exitRemoteTimeout);
    done();
  }).detach();
  finished->waitFor(exitRemoteTimeout);
  removeSocketFile();
  terminate(status);
}

[[noreturn]] void takeSignals() {
  setThreadName("kelo-signals");
  sigset_t set = exitSignals();
  while (true) {
    int signal = 0;
    if (::sigwait(&set, &signal) == 0 && (signal == SIGTERM || signal == SIGINT)) cleanupAndExit(0);
  }
}

}  // namespace

void blockExitSignals() {
  sigset_t set = exitSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void install(std::function<void()> removeSocketFile) {
  socketRemover() = std::move(removeSocketFile);
  ::signal(SIGPIPE, SIG_IGN);
  std::thread(takeSignals).detach();
}

void watchStdin() {
  setThreadName("kelo-stdin");
  char buffer[256];
  while (true) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }
  log("stdin closed, exiting");
  cleanupAndExit(0);
}

void cleanupAndExit(int status) {
  if (markExiting()) {
    removeSocketFile();
    terminate(status);
  }
  orderlyExit(status);
}

void cleanupAndExitOrWait(int status) {
  // The exit under way ends the process within its deadline.
  if (markExiting()) while (true) ::pause();
  orderlyExit(status);
}

void terminate(int status) {
#if defined(KELO_SANITIZE)
  __lsan_do_leak_check();
#endif
  ::_exit(status);
}

}  // namespace kelo::Lifecycle
