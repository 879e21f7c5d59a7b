#pragma once

#include <spawn.h>

namespace kelo {

// The service blocks SIGTERM and SIGINT in every thread and ignores SIGPIPE. A child must not
// inherit that: a blocked mask and ignored dispositions survive exec, so a shell or helper
// started from the service would otherwise never die of SIGTERM or see EPIPE as a signal.

// Spawn attributes that give the child an empty signal mask and the default disposition of
// every signal. Pass get() to posix_spawn.
class SpawnSignals {
 public:
  SpawnSignals();
  ~SpawnSignals();
  SpawnSignals(const SpawnSignals&) = delete;
  SpawnSignals& operator=(const SpawnSignals&) = delete;

  posix_spawnattr_t* get() { return &attributes_; }

  // The same for a child made by fork (forkpty): call it in the child before exec. Uses only
  // async-signal-safe calls.
  static void resetInForkedChild();

 private:
  posix_spawnattr_t attributes_;
};

}  // namespace kelo
