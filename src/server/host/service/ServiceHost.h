#pragma once

#include "server/remote/LinkOptions.h"

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelo {

// The service role of the program: parses the command line, builds and starts the service,
// installs signal handling and the standard-input watch, and keeps the process alive.
namespace ServiceHost {

struct Options {
  std::string logName;
  std::optional<std::string> appName;
  bool allowsRemote = false;
  bool watchInputElsewhere = false;
  std::string disclaimedEnvironmentKey;
  // Link options an embedding program chooses (authority mode among them); --no-link drops
  // them.
  std::optional<LinkOptions> link;
  // What --help prints for the program's file name; none: the usage line.
  std::function<std::string(const std::string& program)> help;
};

struct Arguments {
  std::string socketPath;
  bool exitOnStdinEOF = false;
  bool remote = false;
  bool noLink = false;
  // --help or -h: print the help and exit 0, whatever else the command line holds.
  bool help = false;
  bool operator==(const Arguments&) const = default;
};

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The exit status that asks the supervising app for a restart.
inline constexpr int restartExitCode = 75;
// The exit status of a service whose display went away: a failure, which the supervising app
// restarts after its back-off (1 s after a long run) rather than at once, so that a display
// that is gone for good costs a start now and then, not a loop of them.
inline constexpr int displayLostExitCode = 1;

// Parses `arguments` (the program path first) and runs the service; with --help prints the
// help on standard output and exits 0; on a command-line error logs it and the usage line and
// exits with status 2.
[[noreturn]] void main(const std::vector<std::string>& arguments, const Options& options);

// Throws UsageError "--socket <path> is required" or "unknown argument <argument>" (the
// first fault), unless --help or -h stands anywhere but as the value of --socket.
Arguments parse(const std::vector<std::string>& arguments, bool allowsRemote);

// "usage: <program> --socket <path> [--exit-on-stdin-eof]", then " [--remote]" when remote
// access is allowed.
std::string usage(const std::string& program, bool allowsRemote);

// The start-up sequence; ends the process (0 at an orderly end, 1 when the start fails).
[[noreturn]] void run(const std::vector<std::string>& processArguments, const Arguments& arguments,
                      const Options& options);

[[noreturn]] void cleanupAndExit(int status);

}  // namespace ServiceHost
}  // namespace kelo
