#include "base/system/SpawnSignals.h"

#include <signal.h>

#include <system_error>

namespace kelo {

SpawnSignals::SpawnSignals() {
  if (int error = ::posix_spawnattr_init(&attributes_); error != 0) {
    throw std::system_error(error, std::generic_category(), "posix_spawnattr_init");
  }
  sigset_t none;
  sigemptyset(&none);
  // Every catchable signal: SIGKILL and SIGSTOP cannot be changed, and the set functions
  // refuse them on some systems, so they are left out.
  sigset_t all;
  sigemptyset(&all);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) sigaddset(&all, signal);
  }
  ::posix_spawnattr_setsigmask(&attributes_, &none);
  ::posix_spawnattr_setsigdefault(&attributes_, &all);
  ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

SpawnSignals::~SpawnSignals() { ::posix_spawnattr_destroy(&attributes_); }

void SpawnSignals::resetInForkedChild() {
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultAction.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &defaultAction, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace kelo
