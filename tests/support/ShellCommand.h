#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace kelo::testing {

// What a shell command printed on standard output, and its exit status (-1 when it did not
// exit normally).
struct ShellResult {
  std::string output;
  int status = -1;
};

// Runs `command` with /bin/sh to its end. Bound it with timeout(1) where it could hang.
inline ShellResult runShell(const std::string& command) {
  ShellResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  int raw = ::pclose(pipe);
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return result;
}

}  // namespace kelo::testing
