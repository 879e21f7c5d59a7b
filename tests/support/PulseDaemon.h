#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kelo::testing {

// A PulseAudio server of a test's own: a private folder for its home and runtime files, a
// native socket without authentication and a float32 48 kHz stereo null sink "kelo_test" as
// the default output. Ended by its pid when dropped.
class PulseDaemon {
 public:
  PulseDaemon();
  ~PulseDaemon();
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  // Empty when the server answers; otherwise why it could not start (for GTEST_SKIP).
  const std::string& failure() const { return failure_; }
  // PULSE_SERVER and the folders, as "NAME=value" for a child process.
  std::vector<std::string> environment() const;
  // The same in this process's environment.
  void applyHere() const;
  const std::string& folder() const { return folder_; }
  // Runs pactl (or another client tool) against this server; its exit status.
  int run(const std::vector<std::string>& arguments) const;
  // Ends the server (SIGKILL) and waits for it.
  void kill();

 private:
  std::string folder_;
  pid_t pid_ = -1;
  std::string failure_;
};

}  // namespace kelo::testing
